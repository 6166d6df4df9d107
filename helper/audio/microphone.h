// The microphone through libpulse (PulseAudio, or PipeWire's pulse server): the default
// source as mono float samples at 48 kHz. Uses libpulse's asynchronous API on a main loop
// the reading thread runs itself, so that every wait has a time limit: a sound server that
// stalls or goes away never blocks the caller for longer than it asked.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;

namespace tavro::helper {

// Owns one record stream, its context and the main loop they run on.
// Thread contract: opened on one thread, then read by one thread (the audio thread).
class Microphone {
 public:
  // Connects within `limit`, or fails.
  static Result<std::unique_ptr<Microphone>> Open(std::chrono::milliseconds limit = std::chrono::seconds(3));
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Fills out with the next samples (about 21 ms for 1024), waiting at most `wait`: true
  // when filled, false when the sound did not come in time (what came is kept for the next
  // call). age: how long ago, at return, the last sample handed out was captured (the
  // sound server's latency and what was received after it). Fails when the sound server or
  // the stream went away.
  Result<bool> Read(std::vector<float>& out, std::chrono::milliseconds wait, double* age = nullptr);

 private:
  Microphone() = default;
  // Runs the main loop once, waiting at most until `until`.
  Result<void> iterate(std::chrono::steady_clock::time_point until);
  Result<void> alive();

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* st_ = nullptr;
  std::vector<float> pending_;  // samples received and not yet handed out
};

// The meter level of the samples: RMS in dBFS mapped linearly from -60..0 dB to 0..1.
double MeterLevel(const std::vector<float>& samples);

}  // namespace tavro::helper
