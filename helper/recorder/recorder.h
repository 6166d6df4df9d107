// One recording run: the recording clock, the capture, audio, encoder and screenshot
// threads, and the event output they share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "helper/frame_source.h"
#include "helper/media.h"
#include "helper/microphone.h"
#include "ipc/protocol.h"

namespace tavro::helper {

// Writes event lines to standard output, one whole line per write.
// Thread contract: internally locked; any thread.
class EventOut {
 public:
  void Emit(const ipc::Event& e);
  void Status(std::string phase) { Emit(ipc::StatusEvent{std::move(phase)}); }
  void Error(std::string message) { Emit(ipc::ErrorEvent{std::move(message)}); }

 private:
  std::mutex mu_;  // guards writes to file descriptor 1
};

// Recorded time: runs while recording, holds while paused, restarts at zero with a new
// generation on restart, and stops for good when halted (the target vanished). Audio and
// video are both stamped from it, so they share one time line without the paused stretches.
// Thread contract: internally locked; any thread.
class RecordingClock {
 public:
  struct Snapshot {
    double seconds = 0;
    int gen = 0;
    bool running = false;
    bool halted = false;
  };
  RecordingClock();
  Snapshot Now() const;
  void Pause();
  void Resume();
  void Restart();
  void Halt();

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu_;  // guards every field below
  double base_ = 0;        // seconds recorded before since_
  Clock::time_point since_;
  bool running_ = true;
  bool halted_ = false;
  int gen_ = 0;
};

// Runs one recording from start to finish.
// Thread contract: Start, the command methods and Finish are called from one thread (the
// command loop); the recorder's threads talk to it through the clock, atomics and bounded
// channels only.
class Recorder {
 public:
  static Result<std::unique_ptr<Recorder>> Start(const ipc::StartCommand& cmd, EventOut& out);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Pause();
  void Resume();
  void Restart();
  void Screenshot();
  // Micro level 0..1 of the latest audio chunk; nullopt without a working microphone.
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
  // One chunk of the microphone, on its own queue.
  struct Audio {
    int gen = 0;
    std::vector<float> samples;
    double end = 0;  // recorded seconds when its last sample was captured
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

  explicit Recorder(EventOut& out) : out_(out) {}
  void captureLoop();
  void audioLoop();
  void encoderLoop();
  void screenshotLoop();
  Result<void> openWriter();
  Result<void> writeFrame(AVFrame* f, bool unchanged, std::int64_t pts, double lag = 0,
                         const Region* changed = nullptr);

  EventOut& out_;
  RecordingClock clock_;
  Mp4Writer::Options writerOpts_;
  int fps_ = kFps;
  // Grabs on the capture thread; the image in a slot is read (and drawn on) by the encoder
  // thread while the slot is away from the capture thread.
  std::unique_ptr<FrameSource> source_;
  std::unique_ptr<Converter> converter_;      // encoder thread only
  std::unique_ptr<Microphone> mic_;     // audio thread only
  std::unique_ptr<Mp4Writer> writer_;         // encoder thread only (after Start)
  // Images grabbed and not yet converted: at most kImageSlots, bounded by the source's
  // slots. Full: the frame is dropped and counted.
  static constexpr int kImageSlots = 3;
  Channel<Media> media_{24};
  Channel<int> freeSlots_{kImageSlots};  // source slots the encoder is done with
  // Microphone chunks (about 21 ms each): a queue of their own, so that video never takes
  // their room. Full (the encoder stalled for over a second): the chunk is dropped and counted.
  Channel<Audio> audioQ_{64};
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
  std::thread capture_, audio_, encoder_, screenshot_;
};

}  // namespace tavro::helper
