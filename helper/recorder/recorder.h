// One recording run: the capture, audio, encoder and screenshot threads around the
// recording clock, and the queues between them. The recorder drives the stages (stages.h)
// and the pointer overlay and converter between source and encoder; it knows the stages
// only by their interfaces.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "helper/audio/mixer.h"
#include "helper/encode/converter.h"
#include "helper/recorder/clock.h"
#include "helper/recorder/event_out.h"
#include "helper/recorder/frame_rate.h"
#include "helper/recorder/stages.h"
#include "ipc/protocol.h"

namespace tavro::helper {

// Runs one recording from start to finish.
// Thread contract: Start, the command methods and Finish are called from one thread (the
// command loop); the recorder's threads talk to it through the clock, atomics and bounded
// channels only.
class Recorder {
 public:
  // stages: outlives the recorder.
  static Result<std::unique_ptr<Recorder>> Start(const ipc::StartCommand& cmd, EventOut& out, Stages& stages);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Pause();
  void Resume();
  void Restart();
  void Screenshot();
  // Microphone level 0..1 of the latest audio chunk; nullopt without a working microphone.
  std::optional<double> MicLevel() const;
  double Seconds() const { return clock_.Now().seconds; }
  // The desktop ended the share (the portal path): the recording is to be finished.
  bool SourceEnded() const { return sourceEnded_; }
  // Stops the threads and finishes the file (or, with discard, deletes it).
  Result<void> Finish(bool discard);

 private:
  // One item of the video queue: a grabbed image (in a source slot that goes back to
  // freeSlots_ once converted) with the pointer to draw on it; a repeat of the last frame
  // (hold: the target cannot be seen for now); or (neither) a marker that a new take began.
  struct Media {
    int gen = 0;
    int slot = -1;
    bool hold = false;
    ImageView image;
    PointerState pointer;
    // Where the image differs from the one before it in the queue (nullopt: anywhere).
    std::optional<Region> damage;
    std::int64_t pts = 0;
  };
  // One chunk of a sound source, on the audio queue; or (ended) the source's last word.
  struct Audio {
    int gen = 0;
    int source = 0;
    bool ended = false;
    std::vector<float> samples;
    double end = 0;  // recorded seconds when its last sample was captured
  };
  // What one take writes: the encoders, the muxer, and the mix that feeds the sound.
  struct Output {
    std::unique_ptr<VideoEncoder> video;
    std::unique_ptr<AudioEncoder> audio;
    std::unique_ptr<Muxer> mux;
    std::optional<Mixer> mixer;
    std::vector<EncodedPacket> packets;  // reused
  };
  // A still to encode: a copy of a grabbed image and its pointer, answering `requests`
  // screenshot commands (those that came in before the same grab).
  struct Shot {
    std::vector<std::uint8_t> bgrx;
    int stride = 0, w = 0, h = 0;
    PointerState pointer;
    double seconds = 0;
    int requests = 1;
  };

  Recorder(EventOut& out, Stages& stages) : out_(out), stages_(stages) {}
  void captureLoop();
  void audioLoop(int source);
  void encoderLoop();
  void screenshotLoop();
  Result<void> openOutput();
  Result<void> writeFrame(AVFrame* f, bool unchanged, std::int64_t pts, double lag = 0,
                         const Region* changed = nullptr);
  Result<void> writeAudio(Audio& a);
  Result<void> encodeMix(std::size_t frames);
  Result<void> writePackets(bool audio);
  Result<void> finishOutput();

  EventOut& out_;
  Stages& stages_;
  RecordingClock clock_;
  std::string path_;
  int w_ = 0, h_ = 0;
  int fps_ = kFps;
  // Grabs on the capture thread; the image in a slot is read (and drawn on) by the encoder
  // thread while the slot is away from the capture thread.
  std::unique_ptr<FrameSource> source_;
  std::unique_ptr<Converter> converter_;  // encoder thread only
  // The sound sources, each read by an audio thread of its own; the microphone's index in
  // them (its level is the meter's), -1 without one. At most two: microphone, system sound.
  static constexpr int kMaxAudio = 2;
  std::vector<std::unique_ptr<AudioSource>> audioSources_;
  int micIndex_ = -1;
  int mixChannels_ = 1;
  Output output_;  // encoder thread only (after Start)
  std::vector<float> mixed_;  // encoder thread only, reused
  // Images grabbed and not yet converted: at most kImageSlots, bounded by the source's
  // slots. Full: the frame is dropped and counted.
  static constexpr int kImageSlots = 3;
  Channel<Media> media_{24};
  Channel<int> freeSlots_{kImageSlots};  // source slots the encoder is done with
  // Sound chunks (about 21 ms each): a queue of their own, so that video never takes their
  // room. Full (the encoder stalled for over a second): the chunk is dropped and counted.
  Channel<Audio> audioQ_{128};
  // Stills waiting for the screenshot thread: five asked at once all fit.
  static constexpr int kShotQueue = 8;
  Channel<Shot> shots_{kShotQueue};
  std::atomic<bool> stop_{false};
  std::atomic<bool> discard_{false};
  std::atomic<bool> captureEnded_{false};
  std::atomic<bool> sourceEnded_{false};
  std::atomic<int> shotRequests_{0};
  std::atomic<bool> micOk_{false};
  std::atomic<double> micLevel_{0};
  std::atomic<std::int64_t> framesDropped_{0};
  std::atomic<std::int64_t> framesHeld_{0};
  std::atomic<std::int64_t> audioDropped_{0};
  Result<void> encoderResult_ = Ok();  // written by the encoder thread before it ends
  std::thread capture_, encoder_, screenshot_;
  std::array<std::thread, kMaxAudio> audio_;
};

}  // namespace tavro::helper
