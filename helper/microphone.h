// The microphone through libpulse (PulseAudio, or PipeWire's pulse server): the default
// source as mono float samples at 48 kHz.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"

struct pa_simple;

namespace tavro::helper {

// Owns one pa_simple record stream.
// Thread contract: opened on one thread, then read by one thread (the audio thread).
class Microphone {
 public:
  static Result<std::unique_ptr<Microphone>> Open();
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Blocks until out is filled (about 21 ms for 1024 samples).
  Result<void> Read(std::vector<float>& out);

 private:
  explicit Microphone(pa_simple* s) : s_(s) {}
  pa_simple* s_;
};

// The meter level of the samples: RMS in dBFS mapped linearly from -60..0 dB to 0..1.
double MeterLevel(const std::vector<float>& samples);

}  // namespace tavro::helper
