#include "helper/microphone.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "helper/media.h"

namespace tavro::helper {

using Clock = std::chrono::steady_clock;

Result<void> Microphone::iterate(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
  if (pa_mainloop_prepare(ml_, static_cast<int>(std::clamp<long long>(left, 0, 1'000'000))) < 0 ||
      pa_mainloop_poll(ml_) < 0 || pa_mainloop_dispatch(ml_) < 0) {
    return Errorf("microphone: the sound main loop failed");
  }
  return Ok();
}

Result<void> Microphone::alive() {
  const pa_context_state_t cs = pa_context_get_state(ctx_);
  if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) {
    return Errorf("microphone: the sound server went away: {}", pa_strerror(pa_context_errno(ctx_)));
  }
  if (st_ != nullptr) {
    const pa_stream_state_t ss = pa_stream_get_state(st_);
    if (ss == PA_STREAM_FAILED || ss == PA_STREAM_TERMINATED) {
      return Errorf("microphone: the recording stream ended: {}", pa_strerror(pa_context_errno(ctx_)));
    }
  }
  return Ok();
}

Result<std::unique_ptr<Microphone>> Microphone::Open(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::unique_ptr<Microphone> m(new Microphone());
  m->ml_ = pa_mainloop_new();
  if (m->ml_ == nullptr) return Errorf("microphone: out of memory");
  m->ctx_ = pa_context_new(pa_mainloop_get_api(m->ml_), "CaptureHelper");
  if (m->ctx_ == nullptr) return Errorf("microphone: out of memory");
  if (pa_context_connect(m->ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return Errorf("microphone: {}", pa_strerror(pa_context_errno(m->ctx_)));
  }
  while (pa_context_get_state(m->ctx_) != PA_CONTEXT_READY) {
    TRY(m->alive());
    if (Clock::now() >= until) return Errorf("microphone: the sound server does not answer");
    TRY(m->iterate(until));
  }
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_FLOAT32LE;
  ss.rate = kSampleRate;
  ss.channels = 1;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = 1024 * sizeof(float);
  m->st_ = pa_stream_new(m->ctx_, "microphone", &ss, nullptr);
  if (m->st_ == nullptr) return Errorf("microphone: {}", pa_strerror(pa_context_errno(m->ctx_)));
  // Timing updates keep the latency known, so that each chunk can be placed at the time it
  // was captured rather than the time it was read.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(m->st_, nullptr, &attr, flags) < 0) {
    return Errorf("microphone: {}", pa_strerror(pa_context_errno(m->ctx_)));
  }
  while (pa_stream_get_state(m->st_) != PA_STREAM_READY) {
    TRY(m->alive());
    if (Clock::now() >= until) return Errorf("microphone: the sound server does not answer");
    TRY(m->iterate(until));
  }
  return m;
}

// Nothing here waits for the server: disconnecting only queues a message and closes the
// socket, so a stalled server cannot hold up the end of a recording.
Microphone::~Microphone() {
  if (st_ != nullptr) {
    pa_stream_disconnect(st_);
    pa_stream_unref(st_);
  }
  if (ctx_ != nullptr) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (ml_ != nullptr) pa_mainloop_free(ml_);
}

Result<bool> Microphone::Read(std::vector<float>& out, std::chrono::milliseconds wait, double* age) {
  const auto until = Clock::now() + wait;
  for (;;) {
    TRY(alive());
    // Everything the stream holds now, then the main loop for more.
    while (pa_stream_readable_size(st_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(st_, &data, &bytes) < 0) return Errorf("microphone: {}", pa_strerror(pa_context_errno(ctx_)));
      if (bytes == 0) break;
      if (data != nullptr) {
        const auto* f = static_cast<const float*>(data);
        pending_.insert(pending_.end(), f, f + bytes / sizeof(float));
      }
      pa_stream_drop(st_);  // a hole (no data) is dropped as well
    }
    if (pending_.size() >= out.size()) {
      std::copy_n(pending_.begin(), out.size(), out.begin());
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(out.size()));
      if (age != nullptr) {
        // The stream's buffer is empty now, so the newest sample received is as old as the
        // source's latency plus the way to this process (the server's figures, refreshed by
        // the timing updates; the stream's own read and write positions in them lag by up to
        // seconds, so its total latency is not used). The samples kept back were captured
        // after the last one handed out.
        double latency = 0;
        if (const pa_timing_info* ti = pa_stream_get_timing_info(st_); ti != nullptr) {
          latency = static_cast<double>(ti->source_usec + ti->transport_usec) / 1e6;
        }
        *age = latency + static_cast<double>(pending_.size()) / kSampleRate;
      }
      return true;
    }
    if (Clock::now() >= until) return false;
    TRY(iterate(until));
  }
}

double MeterLevel(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  if (rms <= 1e-6) return 0;
  return std::clamp((20 * std::log10(rms) + 60) / 60, 0.0, 1.0);
}

}  // namespace tavro::helper
