/*
 * Records from the default PulseAudio source with the blocking simple API, and reduces a block of
 * samples to one level for a meter.
 */
#include "helper/microphone.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>

#include "helper/media.h"

namespace tavro::helper {

Result<std::unique_ptr<Microphone>> Microphone::Open() {
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_FLOAT32LE;
  ss.rate = kSampleRate;
  ss.channels = 1;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // In bytes: 1024 samples of 4 bytes are 4096, about 21 ms of sound.
  attr.fragsize = 1024 * sizeof(float);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "CaptureHelper", PA_STREAM_RECORD, nullptr, "microphone", &ss,
                               nullptr, &attr, &err);
  if (s == nullptr) return Errorf("microphone: {}", pa_strerror(err));
  return std::unique_ptr<Microphone>(new Microphone(s));
}

Microphone::~Microphone() { pa_simple_free(s_); }

// The size out has on entry decides how many samples are read.
Result<void> Microphone::Read(std::vector<float>& out) {
  int err = 0;
  if (pa_simple_read(s_, out.data(), out.size() * sizeof(float), &err) < 0) {
    return Errorf("microphone: {}", pa_strerror(err));
  }
  return Ok();
}

double MeterLevel(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  // Keeps log10 away from 0.
  if (rms <= 1e-6) return 0;
  // An RMS of 0.1 is -20 dB and gives 40 / 60 = 0.67; -60 dB or less gives 0.
  return std::clamp((20 * std::log10(rms) + 60) / 60, 0.0, 1.0);
}

}  // namespace tavro::helper
