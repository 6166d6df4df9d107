// Sound sources through libpulse (PulseAudio, or PipeWire's pulse server): the microphone
// (the default source, mono) and the system sound (the default output's monitor, in its own
// channels up to stereo), as float samples at 48 kHz. Uses libpulse's asynchronous API on a
// main loop the reading thread runs itself, so that every wait has a time limit: a sound
// server that stalls or goes away never blocks the caller for longer than it asked.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "helper/audio/audio_source.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;

namespace tavro::helper {

// Owns one record stream, its context and the main loop they run on.
// Thread contract: AudioSource's.
class PulseSource final : public AudioSource {
 public:
  enum class Device { kMicrophone, kSystemSound };
  // Connects within `limit`, or fails.
  static Result<std::unique_ptr<PulseSource>> Open(Device device,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(3));
  ~PulseSource() override;
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  const std::string& Name() const override { return name_; }
  int Channels() const override { return channels_; }
  // age: the sound server's latency and what was received after the last sample.
  Result<bool> Read(std::vector<float>& out, std::chrono::milliseconds wait, double* age) override;

 private:
  PulseSource() = default;
  // Runs the main loop once, waiting at most until `until`.
  Result<void> iterate(std::chrono::steady_clock::time_point until);
  Result<void> alive();
  // The channels of the device (1 or 2; more are mixed down by the server).
  Result<int> deviceChannels(const char* device, std::chrono::steady_clock::time_point until);

  std::string name_;
  int channels_ = 1;
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* st_ = nullptr;
  std::vector<float> pending_;  // samples received and not yet handed out
};

}  // namespace tavro::helper
