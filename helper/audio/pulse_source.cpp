#include "helper/audio/pulse_source.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstring>

namespace tavro::helper {

using Clock = std::chrono::steady_clock;

Result<void> PulseSource::iterate(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
  if (pa_mainloop_prepare(ml_, static_cast<int>(std::clamp<long long>(left, 0, 1'000'000))) < 0 ||
      pa_mainloop_poll(ml_) < 0 || pa_mainloop_dispatch(ml_) < 0) {
    return Errorf("{}: the sound main loop failed", name_);
  }
  return Ok();
}

Result<void> PulseSource::alive() {
  const pa_context_state_t cs = pa_context_get_state(ctx_);
  if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) {
    return Errorf("{}: the sound server went away: {}", name_, pa_strerror(pa_context_errno(ctx_)));
  }
  if (st_ != nullptr) {
    const pa_stream_state_t ss = pa_stream_get_state(st_);
    if (ss == PA_STREAM_FAILED || ss == PA_STREAM_TERMINATED) {
      return Errorf("{}: the recording stream ended: {}", name_, pa_strerror(pa_context_errno(ctx_)));
    }
  }
  return Ok();
}

Result<int> PulseSource::deviceChannels(const char* device, Clock::time_point until) {
  struct Answer {
    bool done = false;
    int channels = 0;
  } answer;
  pa_operation* op = pa_context_get_source_info_by_name(
      ctx_, device,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* a = static_cast<Answer*>(data);
        if (eol != 0 || info == nullptr) {
          a->done = true;
          return;
        }
        a->channels = info->sample_spec.channels;
      },
      &answer);
  if (op == nullptr) return Errorf("{}: {}", name_, pa_strerror(pa_context_errno(ctx_)));
  Result<void> r = Ok();
  while (!answer.done && r) {
    if (Clock::now() >= until) {
      r = Errorf("{}: the sound server does not answer", name_);
    } else if (r = alive(); r) {
      r = iterate(until);
    }
  }
  pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!r) return r.error();
  if (answer.channels == 0) return Errorf("{}: there is no sound output to record", name_);
  return std::min(answer.channels, 2);
}

Result<std::unique_ptr<PulseSource>> PulseSource::Open(Device device, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::unique_ptr<PulseSource> m(new PulseSource());
  const bool system = device == Device::kSystemSound;
  m->name_ = system ? "system sound" : "microphone";
  m->ml_ = pa_mainloop_new();
  if (m->ml_ == nullptr) return Errorf("{}: out of memory", m->name_);
  m->ctx_ = pa_context_new(pa_mainloop_get_api(m->ml_), "CaptureHelper");
  if (m->ctx_ == nullptr) return Errorf("{}: out of memory", m->name_);
  if (pa_context_connect(m->ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return Errorf("{}: {}", m->name_, pa_strerror(pa_context_errno(m->ctx_)));
  }
  while (pa_context_get_state(m->ctx_) != PA_CONTEXT_READY) {
    TRY(m->alive());
    if (Clock::now() >= until) return Errorf("{}: the sound server does not answer", m->name_);
    TRY(m->iterate(until));
  }
  // The system sound is what the default output plays, taken from its monitor (PulseAudio
  // and PipeWire both name it so); it keeps its stereo. The microphone is recorded mono,
  // as a voice needs.
  const char* dev = system ? "@DEFAULT_MONITOR@" : nullptr;
  if (system) m->channels_ = TRY(m->deviceChannels(dev, until));
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_FLOAT32LE;
  ss.rate = kSampleRate;
  ss.channels = static_cast<std::uint8_t>(m->channels_);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(1024 * sizeof(float) * m->channels_);
  m->st_ = pa_stream_new(m->ctx_, system ? "system sound" : "microphone", &ss, nullptr);
  if (m->st_ == nullptr) return Errorf("{}: {}", m->name_, pa_strerror(pa_context_errno(m->ctx_)));
  // Timing updates keep the latency known, so that each chunk can be placed at the time it
  // was captured rather than the time it was read.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(m->st_, dev, &attr, flags) < 0) {
    return Errorf("{}: {}", m->name_, pa_strerror(pa_context_errno(m->ctx_)));
  }
  while (pa_stream_get_state(m->st_) != PA_STREAM_READY) {
    TRY(m->alive());
    if (Clock::now() >= until) return Errorf("{}: the sound server does not answer", m->name_);
    TRY(m->iterate(until));
  }
  return m;
}

// Nothing here waits for the server: disconnecting only queues a message and closes the
// socket, so a stalled server cannot hold up the end of a recording.
PulseSource::~PulseSource() {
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

Result<bool> PulseSource::Read(std::vector<float>& out, std::chrono::milliseconds wait, double* age) {
  const auto until = Clock::now() + wait;
  for (;;) {
    TRY(alive());
    // Everything the stream holds now, then the main loop for more.
    while (pa_stream_readable_size(st_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(st_, &data, &bytes) < 0) {
        return Errorf("{}: {}", name_, pa_strerror(pa_context_errno(ctx_)));
      }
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
        *age = latency + static_cast<double>(pending_.size() / static_cast<std::size_t>(channels_)) / kSampleRate;
      }
      return true;
    }
    if (Clock::now() >= until) return false;
    TRY(iterate(until));
  }
}

}  // namespace tavro::helper
