// The sound sources put together into the recording's one track. Each source's chunks are
// placed by their own stamps (the recorded time at which their last sample was captured),
// which is each source's clock correction: within kSlack of where that source's sound ends
// so far a chunk simply follows it (the stamps jitter by a few milliseconds); further out, a
// gap (a stalled source, a clock running slow) is filled with silence, and the part of a
// chunk that lies before what the source has given already (or before time zero) is cut off
// (a clock running fast). So every source stays in step with the picture on its own.
//
// The mix is handed out as far as every source has come, but never more than kMaxWait
// behind the source furthest ahead: a source that stalls holds the others back no longer
// than that, and is silent in what went out without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::helper {

// Thread contract: one thread at a time (the encoder thread).
class Mixer {
 public:
  static constexpr std::int64_t kSlack = 48000 / 50;  // 20 ms, in frames
  static constexpr std::int64_t kMaxWait = 48000 / 2; // 0.5 s

  // channels: of the mix (1 or 2); sourceChannels: each source's (1 or 2). A mono source
  // goes to both channels of a stereo mix; a stereo source into a mono mix is averaged.
  Mixer(int channels, std::vector<int> sourceChannels, int sampleRate = 48000);

  int Channels() const { return channels_; }
  // A chunk of `frames` interleaved frames of source `source`, the last of them captured at
  // `end` seconds of recorded time.
  void Add(int source, const float* samples, std::size_t frames, double end);
  // A source that ended: it is waited for no longer.
  void Drop(int source);
  // The mixed frames that are ready, appended (interleaved) to out; gives how many.
  std::size_t Take(std::vector<float>& out);
  // Everything added so far (the end of the take).
  std::size_t TakeAll(std::vector<float>& out);
  // Frames handed out so far.
  std::int64_t FramesOut() const { return out_; }

 private:
  struct Track {
    int channels = 1;
    bool active = true;
    std::vector<float> buf;  // frames [out_, end()) in the mix's channels
  };
  std::int64_t end(const Track& t) const;
  std::size_t takeUpTo(std::int64_t upTo, std::vector<float>& out);

  int channels_;
  int rate_;
  std::vector<Track> tracks_;
  std::int64_t out_ = 0;  // frames handed out
};

}  // namespace tavro::helper
