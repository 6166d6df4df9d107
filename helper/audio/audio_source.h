// Where sound comes from. A sound source delivers float samples at kSampleRate, each chunk
// with how long ago its last sample was captured, so that the recorder can place it on the
// recording's time line whatever the source's latency; the mixer (mixer.h) puts the sources
// together into the one track of the file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::helper {

inline constexpr int kSampleRate = 48000;

// Thread contract: opened on one thread, then read by one thread (the source's audio thread).
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // What the source is, for messages ("microphone", "system sound").
  virtual const std::string& Name() const = 0;
  // Interleaved channels in each chunk: 1 or 2.
  virtual int Channels() const = 0;
  // Fills out (a whole number of frames) with the next samples, waiting at most `wait`:
  // true when filled, false when the sound did not come in time (what came is kept for the
  // next call). age: how long ago, at return, the last sample handed out was captured.
  // Fails when the sound server or the stream went away.
  virtual Result<bool> Read(std::vector<float>& out, std::chrono::milliseconds wait, double* age) = 0;
};

// The meter level of the samples: RMS in dBFS mapped linearly from -60..0 dB to 0..1.
double MeterLevel(const std::vector<float>& samples);

}  // namespace tavro::helper
