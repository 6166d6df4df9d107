#include "helper/recorder/recorder.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/base64.h"
#include "base/task.h"
#include "helper/encode/still.h"
#include "helper/overlay/pointer_overlay.h"
#include "ipc/helper_side.h"

namespace tavro::helper {

using namespace std::chrono_literals;

// ---- Recorder --------------------------------------------------------------------------

namespace {

int padEven(int v) { return std::max(2, (v + 1) & ~1); }

// Deletes the output file, but only a regular file: a path that names a device (or a link
// to one) was never ours to delete.
void removeOutput(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular) {
    std::filesystem::remove(path, ec);
  }
}

// Reads one byte of every page of the image, so that this process has them mapped before
// the encoder thread reads them against the clock. The grabber maps its segments up front
// where the kernel can; this covers older kernels and the plain (non-shared) grab.
void touchPages(const ImageView& img) {
  const std::size_t size = static_cast<std::size_t>(img.stride) * static_cast<std::size_t>(img.h);
  const long page = std::max(4096L, ::sysconf(_SC_PAGESIZE));
  std::uint8_t sum = 0;
  for (std::size_t at = 0; at < size; at += static_cast<std::size_t>(page)) {
    sum ^= *static_cast<const volatile std::uint8_t*>(img.data + at);
  }
  (void)sum;
}

// Makes the calling thread (the capture thread, which must grab on time) win the CPU over
// the encoder's threads where the system lets an ordinary user say so; gives what applied,
// for the diagnostics. Nothing here needs privileges: a nice value below the current one
// is taken only where RLIMIT_NICE (or CAP_SYS_NICE) allows it, and the short time slice
// (which the EEVDF scheduler of Linux 6.12 and later honours for any thread, and earlier
// kernels ignore) makes a woken thread run sooner without taking a larger share.
std::string favourThisThread() {
  const auto tid = static_cast<id_t>(::gettid());
  std::string applied;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  int now = nice;
  if (errno == 0 && ::setpriority(PRIO_PROCESS, tid, nice - 5) == 0) {
    now = nice - 5;
    applied = fmt::format("nice {}", now);
  }
  // The kernel's struct sched_attr (its first version); the C library of Debian 12 has no
  // declaration of it that goes with <sched.h>.
  struct {
    std::uint32_t size, sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime, sched_deadline, sched_period;
  } attr{};
  static_assert(sizeof attr == 48);
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = now;
  attr.sched_runtime = 1'000'000;  // 1 ms, in nanoseconds
  if (::syscall(SYS_sched_setattr, tid, &attr, 0U) == 0) {
    applied += applied.empty() ? "slice 1 ms" : ", slice 1 ms";
  }
  return applied.empty() ? "default" : applied;
}

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::Start(const ipc::StartCommand& cmd, EventOut& out, Stages& stages) {
  const auto setupStart = std::chrono::steady_clock::now();
  std::unique_ptr<Recorder> r(new Recorder(out, stages));
  if (cmd.OutputPath.empty()) return Errorf("output: no output path");
  r->path_ = cmd.OutputPath;
  r->source_ = TRY(stages.OpenFrameSource(cmd, kImageSlots));
  // One grab into every slot before the clock starts: the first write to a shared segment
  // faults in its pages on both sides (tens of milliseconds for a 1080p slot), which would
  // otherwise make the first frames late. The last grab, into slot 0, fixes the video size
  // (a window may be partly off the screen).
  ImageView first;
  for (int slot = kImageSlots - 1; slot >= 0; --slot) {
    first = TRY(r->source_->Grab(slot)).image;
    touchPages(first);
  }
  // An odd width or height is padded by one pixel, never rescaled.
  r->w_ = padEven(first.w);
  r->h_ = padEven(first.h);
  const int w = r->w_, h = r->h_;
  r->fps_ = FrameRateFor(w, h, std::thread::hardware_concurrency());
  // The conversion runs beside the capture on the encoder thread, split over up to four
  // threads so that a large screen converts well within a frame's time. One conversion now
  // sets up the scaler, starts its threads and allocates the frame.
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  r->converter_ = std::make_unique<Converter>(w, h, first.w, first.h, threads);
  TRY(r->converter_->Convert(first));

  // An error before "recording" means the start failed: a missing sound source, which the
  // recording survives, is told once it runs.
  std::vector<std::string> soundErrors;
  auto addSound = [&](Result<std::unique_ptr<AudioSource>> src, const char* without, bool mic) {
    if (!src) {
      soundErrors.push_back(src.error().Message() + without);
      return;
    }
    if (mic) {
      r->micIndex_ = static_cast<int>(r->audioSources_.size());
      r->micOk_ = true;
    }
    r->mixChannels_ = std::max(r->mixChannels_, (*src)->Channels());
    r->audioSources_.push_back(std::move(*src));
  };
  if (cmd.IncludeMic) addSound(stages.OpenMicrophone(), " (recording without sound)", true);
  if (cmd.IncludeSystemAudio) addSound(stages.OpenSystemSound(), " (recording without system sound)", false);
  TRY(r->openOutput());

  StdLogf("helper: set-up took {:.0f} ms; {}x{} at {} fps",
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - setupStart).count(), w, h,
          r->fps_);
  r->clock_.Restart();  // time zero is now, after the set-up
  r->encoder_ = std::thread([p = r.get()] { p->encoderLoop(); });
  r->screenshot_ = std::thread([p = r.get()] { p->screenshotLoop(); });
  r->capture_ = std::thread([p = r.get()] { p->captureLoop(); });
  for (std::size_t i = 0; i < r->audioSources_.size(); ++i) {
    r->audio_[i] = std::thread([p = r.get(), i] { p->audioLoop(static_cast<int>(i)); });
  }
  out.Status("recording");
  for (const std::string& e : soundErrors) out.Error(e);
  if (r->fps_ < kFps) {
    out.Status(fmt::format("recording {}x{} at {} fps: this machine cannot encode that size at {} fps", w, h,
                           r->fps_, kFps));
  }
  return r;
}

// The encoders and the file of a take, and the mix its sound goes through.
Result<void> Recorder::openOutput() {
  auto open = [&]() -> Result<void> {
    Output o;
    o.video = TRY(stages_.OpenVideoEncoder(w_, h_, fps_));
    std::optional<AudioTrack> track;
    if (!audioSources_.empty()) {
      o.audio = TRY(stages_.OpenAudioEncoder(mixChannels_));
      track = o.audio->Track();
      std::vector<int> channels;
      for (const auto& src : audioSources_) channels.push_back(src->Channels());
      o.mixer.emplace(o.audio->Track().channels, std::move(channels), kSampleRate);
    }
    o.mux = TRY(stages_.OpenMuxer(path_, VideoTrack{w_, h_, fps_, o.video->Headers()}, track));
    output_ = std::move(o);
    return Ok();
  };
  output_ = Output{};
  if (Result<void> r = open(); !r) {
    output_ = Output{};
    removeOutput(path_);  // no half-written header left behind
    return r;
  }
  return Ok();
}

Recorder::~Recorder() {
  if (encoder_.joinable()) (void)Finish(true);
}

// After a failure has stopped the recording for good, pause, resume and restart change
// nothing, and the status says so.
void Recorder::Pause() {
  clock_.Pause();
  out_.Status(clock_.Now().halted ? "stopped" : "paused");
}

void Recorder::Resume() {
  clock_.Resume();
  out_.Status(clock_.Now().halted ? "stopped" : "recording");
}

void Recorder::Restart() {
  clock_.Restart();
  // A marker so that the encoder starts the new take even before the next frame.
  Media m;
  m.gen = clock_.Now().gen;
  (void)media_.Send(std::move(m));
  out_.Status(clock_.Now().halted ? "stopped" : "recording");
}

void Recorder::Screenshot() {
  if (captureEnded_) {
    out_.Error("screenshot: the capture has ended");
    return;
  }
  ++shotRequests_;
}

std::optional<double> Recorder::MicLevel() const {
  if (!micOk_) return std::nullopt;
  return micLevel_.load();
}

void Recorder::captureLoop() {
  const std::string favoured = favourThisThread();
  const int fps = fps_;
  std::int64_t nextPts = 0;
  int gen = -1;
  // Source slots this thread may grab into; the others wait in media_ or are being
  // converted.
  std::vector<int> freeSlots;
  for (int i = 0; i < kImageSlots; ++i) freeSlots.push_back(i);
  // Time spent grabbing, for the diagnostics at the end.
  std::chrono::steady_clock::duration grabTime{};
  std::int64_t grabs = 0;
  // When frames were dropped, in recorded seconds (start-up, or all along?).
  std::optional<double> firstDrop;
  double lastDrop = 0;
  auto noteDrop = [&](double at) {
    if (!firstDrop) firstDrop = at;
    lastDrop = at;
  };
  // Passing trouble: since when the source has shown nothing (the last frame is held), and
  // why. Trouble other than a hidden target ends the take after kGiveUp.
  bool inTrouble = false;
  std::chrono::steady_clock::time_point troubleSince;
  std::string trouble;
  // What changed since the last image the encoder was given (grabs for stills and frames
  // that found the queue full are not converted, so their changes carry over).
  bool changedAll = true;
  Region changed;
  constexpr auto kGiveUp = 10s;
  while (!stop_) {
    for (int slot = 0; freeSlots_.TryReceive(slot) == RecvStatus::kOk;) freeSlots.push_back(slot);
    const RecordingClock::Snapshot snap = clock_.Now();
    if (snap.halted) break;
    if (snap.gen != gen) {
      gen = snap.gen;
      nextPts = 0;
    }
    const bool shot = shotRequests_ > 0;
    const double due = static_cast<double>(nextPts) / fps;
    if (!shot && (!snap.running || snap.seconds < due)) {
      const double wait = snap.running ? std::min(due - snap.seconds, 0.02) : 0.01;
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      continue;
    }
    if (freeSlots.empty()) {
      // Every slot is still queued or being converted: wait a little for one. A frame that
      // becomes late meanwhile is counted as dropped below, when the next one is taken.
      int slot = 0;
      if (freeSlots_.ReceiveUntil(std::chrono::steady_clock::now() + 5ms, slot) == RecvStatus::kOk) {
        freeSlots.push_back(slot);
      }
      continue;
    }
    const int slot = freeSlots.back();
    const auto t0 = std::chrono::steady_clock::now();
    Result<SourceFrame> frame = source_->Grab(slot);
    grabTime += std::chrono::steady_clock::now() - t0;
    ++grabs;
    if (!frame) {
      const Error& e = frame.error();
      const bool hidden = Is(e, kTargetHidden);
      if (Is(e, kShareEnded)) {  // not a failure: the command loop finishes the file
        StdLogf("helper: {}", e.Message());
        clock_.Halt();
        sourceEnded_ = true;
        break;
      }
      if (Is(e, kTargetGone) || (!hidden && inTrouble && std::chrono::steady_clock::now() - troubleSince > kGiveUp)) {
        out_.Error(e.Message());
        clock_.Halt();
        out_.Status("stopped");
        break;
      }
      if (!inTrouble || trouble != e.Message()) {
        if (!inTrouble) troubleSince = std::chrono::steady_clock::now();
        inTrouble = true;
        trouble = e.Message();
        out_.Status("holding the last frame: " + trouble);
      }
      changedAll = true;
      // Stills cannot be taken of what is not there; each request still gets its answer.
      for (int n = shotRequests_.exchange(0); n > 0; --n) out_.Error("screenshot: " + trouble);
      if (!snap.running || snap.seconds < due) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const auto pts = std::max(nextPts, static_cast<std::int64_t>(std::floor(snap.seconds * fps)));
      nextPts = pts + 1;
      Media m;
      m.gen = gen;
      m.hold = true;
      m.pts = pts;
      if (media_.TrySend(std::move(m)) == SendStatus::kOk) ++framesHeld_;
      continue;
    }
    if (inTrouble) {
      inTrouble = false;
      out_.Status(snap.running ? "recording" : "paused");
    }
    if (frame->damage) {
      changed.Add(*frame->damage);
    } else {
      changedAll = true;
    }
    if (shot) {
      // One copy answers every request made before this grab; requests that come in while
      // the queue is full are answered by the next grabs.
      Shot s;
      s.w = frame->image.w;
      s.h = frame->image.h;
      s.stride = frame->image.w * 4;
      s.pointer = frame->pointer;
      s.seconds = snap.seconds;
      s.requests = shotRequests_.load();
      s.bgrx.resize(static_cast<std::size_t>(s.stride) * s.h);
      for (int y = 0; y < s.h; ++y) {
        std::copy_n(frame->image.data + static_cast<std::ptrdiff_t>(y) * frame->image.stride, s.stride,
                    s.bgrx.data() + static_cast<std::ptrdiff_t>(y) * s.stride);
      }
      const int requests = s.requests;
      if (shots_.TrySend(std::move(s)) == SendStatus::kOk) shotRequests_ -= requests;
    }
    if (!snap.running || snap.seconds < due) continue;
    // A late frame takes the slot of its time; the slots passed over are dropped frames.
    const auto pts = std::max(nextPts, static_cast<std::int64_t>(std::floor(snap.seconds * fps)));
    if (pts > nextPts) noteDrop(snap.seconds);
    framesDropped_ += pts - nextPts;
    nextPts = pts + 1;
    Media m;
    m.gen = gen;
    m.slot = slot;
    m.image = frame->image;
    m.pointer = std::move(frame->pointer);
    if (!changedAll) m.damage = changed;
    m.pts = pts;
    if (media_.TrySend(std::move(m)) == SendStatus::kOk) {
      freeSlots.pop_back();
      changedAll = false;
      changed.Clear();
    } else {
      noteDrop(snap.seconds);
      ++framesDropped_;
    }
  }
  captureEnded_ = true;
  if (const int n = shotRequests_.exchange(0); n > 0) {
    for (int i = 0; i < n; ++i) out_.Error("screenshot: the capture has ended");
  }
  if (grabs > 0) {
    StdLogf("helper: capture {:.1f} ms per grab, thread {}{}",
            std::chrono::duration<double, std::milli>(grabTime).count() / grabs, favoured,
            firstDrop ? fmt::format(", frames dropped from {:.2f} s to {:.2f} s", *firstDrop, lastDrop) : "");
  }
}

void Recorder::audioLoop(int source) {
  AudioSource& src = *audioSources_[static_cast<std::size_t>(source)];
  const bool mic = source == micIndex_;
  std::vector<float> buf(static_cast<std::size_t>(1024 * src.Channels()));
  // How long the sound server has sent nothing, and whether that was reported.
  auto lastSound = std::chrono::steady_clock::now();
  bool stallReported = false;
  constexpr auto kStall = 2s;
  auto ended = [&] {
    Audio a;
    a.gen = clock_.Now().gen;
    a.source = source;
    a.ended = true;
    // The encoder must hear of it, or the mix would wait for this source: retried while
    // the queue is full, given up only when the recording stops.
    while (!stop_ && audioQ_.TrySend(a) == SendStatus::kFull) std::this_thread::sleep_for(10ms);
  };
  while (!stop_) {
    // Short waits, so that a stalled sound server never holds up "stop".
    double age = 0;
    Result<bool> r = src.Read(buf, 100ms, &age);
    if (!r) {
      out_.Error(r.error().Message() + (mic ? " (recording goes on without sound)" : " (recording goes on without it)"));
      if (mic) {
        micOk_ = false;
        micLevel_ = 0;
      }
      ended();
      return;
    }
    if (!*r) {
      if (!stallReported && std::chrono::steady_clock::now() - lastSound > kStall) {
        stallReported = true;
        if (mic) micLevel_ = 0;
        out_.Error(src.Name() + ": the sound server has stopped sending sound (recording goes on without it)");
      }
      continue;
    }
    lastSound = std::chrono::steady_clock::now();
    if (stallReported) {
      stallReported = false;
      out_.Status(src.Name() + ": sound is back");
    }
    if (mic) micLevel_ = MeterLevel(buf);
    const RecordingClock::Snapshot snap = clock_.Now();
    if (!snap.running) continue;  // paused: the sound of the pause is not recorded
    Audio a;
    a.gen = snap.gen;
    a.source = source;
    a.samples = buf;
    // Placed where it was captured: the latency is taken off the recorded time (a chunk
    // captured before a pause or before time zero lands before it, and is cut there).
    a.end = snap.seconds - std::min(age, 1.0);
    if (audioQ_.TrySend(std::move(a)) != SendStatus::kOk) ++audioDropped_;
  }
}

// A chunk into the mix, and what the mix has ready into the audio encoder.
Result<void> Recorder::writeAudio(Audio& a) {
  if (!output_.mixer) return Ok();
  Mixer& mixer = *output_.mixer;
  if (a.ended) {
    mixer.Drop(a.source);
  } else {
    const int ch = audioSources_[static_cast<std::size_t>(a.source)]->Channels();
    mixer.Add(a.source, a.samples.data(), a.samples.size() / static_cast<std::size_t>(ch), a.end);
  }
  mixed_.clear();
  return encodeMix(mixer.Take(mixed_));
}

Result<void> Recorder::encodeMix(std::size_t frames) {
  if (frames == 0) return Ok();
  TRY(output_.audio->Encode(mixed_.data(), frames, output_.packets));
  return writePackets(true);
}

// The packets the last encoder call gave, into the file.
Result<void> Recorder::writePackets(bool audio) {
  Result<void> r = Ok();
  for (const EncodedPacket& p : output_.packets) {
    r = audio ? output_.mux->WriteAudio(p) : output_.mux->WriteVideo(p);
    if (!r) break;
  }
  output_.packets.clear();
  return r;
}

// The end of the take's file: what the mix and the encoders still hold, then the trailer.
Result<void> Recorder::finishOutput() {
  Result<void> out = Ok();
  auto keep = [&](Result<void> r) {
    if (!r && out) out = r;
  };
  if (output_.mixer) {
    mixed_.clear();
    keep(encodeMix(output_.mixer->TakeAll(mixed_)));
    keep(output_.audio->Flush(output_.packets));
    keep(writePackets(true));
  }
  keep(output_.video->Flush(output_.packets));
  keep(writePackets(false));
  keep(output_.mux->Finish());
  return out;
}

void Recorder::encoderLoop() {
  int gen = clock_.Now().gen;
  bool failed = false;
  // An output that failed (the disk is full, the encoder broke) takes nothing more: the
  // recording stops where the file ends, so that the clock the user sees does not run on
  // over a recording that is no longer being written.
  auto fail = [&](const Error& e) {
    clock_.Halt();
    out_.Error(e.Message());
    out_.Status("stopped");
    failed = true;
  };
  // A source that ended stays out of the takes that follow.
  std::vector<bool> ended(audioSources_.size(), false);
  // A newer take (after a restart) begins a new file; items of an older one are skipped.
  // Gives whether the item belongs to the current take.
  auto take = [&](int itemGen) {
    if (itemGen == gen) return true;
    if (itemGen < gen) return false;
    gen = itemGen;
    output_ = Output{};
    removeOutput(path_);
    failed = false;
    if (Result<void> r = openOutput(); !r) {
      fail(r.error());
    } else if (output_.mixer) {
      for (std::size_t i = 0; i < ended.size(); ++i) {
        if (ended[i]) output_.mixer->Drop(static_cast<int>(i));
      }
    }
    return true;
  };
  auto audio = [&](Audio& a) {
    if (a.ended) ended[static_cast<std::size_t>(a.source)] = true;
    // A source's end counts for every take, whichever take it came in.
    if (!a.ended && !take(a.gen)) return;
    if (a.ended) (void)take(a.gen);
    if (failed || !output_.mux) return;
    if (Result<void> r = writeAudio(a); !r) fail(r.error());
  };
  // Time spent converting, for the diagnostics at the end.
  std::chrono::steady_clock::duration convertTime{};
  std::int64_t conversions = 0;
  // Where the pointer was drawn on the last frame converted, and with which image.
  Rect lastPointer;
  std::shared_ptr<const CursorImage> lastPointerImage;
  Region lastRings;  // where click rings were drawn on it
  const bool withAudio = !audioSources_.empty();
  for (;;) {
    // Audio first, from its own queue; video is waited for in short steps while sound is
    // recorded, so that neither waits behind the other.
    for (Audio a; audioQ_.TryReceive(a) == RecvStatus::kOk;) audio(a);
    Media item;
    RecvStatus st = RecvStatus::kOk;
    if (withAudio) {
      st = media_.ReceiveUntil(std::chrono::steady_clock::now() + 20ms, item);
      if (st == RecvStatus::kTimeout) continue;
    } else if (std::optional<Media> got = media_.Receive()) {
      item = std::move(*got);
    } else {
      st = RecvStatus::kClosed;
    }
    if (st == RecvStatus::kClosed) {
      for (Audio a; audioQ_.TryReceive(a) == RecvStatus::kOk;) audio(a);
      break;
    }
    Media* m = &item;
    // Gives the item's source slot back to the capture thread however the item ends.
    struct SlotBack {
      Channel<int>& free;
      int slot;
      ~SlotBack() {
        if (slot >= 0) (void)free.TrySend(slot);
      }
    } slotBack{freeSlots_, m->slot};
    if (!take(m->gen) || failed) continue;
    if (m->hold) {
      // The source shows nothing for now: the last frame again, at this frame's time.
      if (AVFrame* last = converter_->Last(); last != nullptr) {
        if (Result<void> r = writeFrame(last, true, m->pts); !r) fail(r.error());
      }
    } else if (m->slot >= 0) {
      const auto t0 = std::chrono::steady_clock::now();
      DrawPointer(m->image, m->pointer);
      Rect pointer;
      if (const auto& img = m->pointer.image) {
        pointer = Clip(Rect{m->pointer.x - img->hotX, m->pointer.y - img->hotY, img->w, img->h}, m->image.w,
                       m->image.h);
      }
      // A pointer that moved or changed its image changes the frame where it was and where
      // it is now.
      if (m->damage && (m->pointer.image != lastPointerImage || pointer.x != lastPointer.x ||
                        pointer.y != lastPointer.y || pointer.w != lastPointer.w || pointer.h != lastPointer.h)) {
        m->damage->Add(lastPointer);
        m->damage->Add(pointer);
      }
      // Click rings change the frame where they were and where they are now (each frame
      // widens and fades them).
      Region rings;
      for (const Click& c : m->pointer.clicks) rings.Add(Clip(ClickRingBounds(c), m->image.w, m->image.h));
      if (m->damage) {
        m->damage->Add(lastRings);
        m->damage->Add(rings);
      }
      lastRings = std::move(rings);
      lastPointer = pointer;
      lastPointerImage = m->pointer.image;
      Result<AVFrame*> f = converter_->Convert(m->image, m->damage ? &*m->damage : nullptr);
      convertTime += std::chrono::steady_clock::now() - t0;
      ++conversions;
      if (!f) {
        out_.Error(f.error().Message());
        continue;
      }
      (void)freeSlots_.TrySend(std::exchange(slotBack.slot, -1));
      // How far this frame lies behind the recording clock: the encoder steps down to
      // cheaper settings when it cannot keep up.
      const double lag = clock_.Now().seconds - static_cast<double>(m->pts) / fps_;
      if (Result<void> r = writeFrame(*f, converter_->Unchanged(), m->pts, lag, converter_->Changed()); !r) {
        fail(r.error());
      }
    }
  }
  if (discard_) {
    output_ = Output{};
    removeOutput(path_);
    encoderResult_ = Ok();
    return;
  }
  if (!output_.mux) {
    encoderResult_ = Errorf("output: no file was written");
    return;
  }
  if (conversions > 0) {
    StdLogf("helper: {:.1f} ms per conversion",
            std::chrono::duration<double, std::milli>(convertTime).count() / conversions);
  }
  StdLogf("helper: {} frames written ({} held, {} repeated without the encoder), {} dropped, {} audio chunks dropped",
          output_.video->Frames(), framesHeld_.load(), output_.video->RepeatedFrames(), framesDropped_.load(),
          audioDropped_.load());
  encoderResult_ = finishOutput();
  if (encoderResult_ && failed) encoderResult_ = Errorf("output: the recording is incomplete");
}

// A frame equal to the last one written is repeated without the encoder where the writer can.
Result<void> Recorder::writeFrame(AVFrame* f, bool unchanged, std::int64_t pts, double lag, const Region* changed) {
  if (!unchanged || !TRY(output_.video->Repeat(pts, output_.packets))) {
    TRY(output_.video->Encode(f, pts, lag, changed, output_.packets));
  }
  return writePackets(false);
}

void Recorder::screenshotLoop() {
  // A still takes far longer than a frame's time and nobody waits for it to the
  // millisecond: it yields to the capture and the encoder.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  // The line must fit the program's line limit: Base64 of the file plus the event's own
  // few bytes and its line end.
  const std::size_t envelope = ipc::EncodeEvent(ipc::ScreenshotDataEvent{1e9, ""}).value_or("").size() + 64;
  const std::size_t maxFile = (ipc::kMaxLineBytes - envelope) / 4 * 3;
  while (std::optional<Shot> s = shots_.Receive()) {
    const ImageView img{s->bgrx.data(), s->stride, s->w, s->h};
    DrawPointer(img, s->pointer);
    Result<Still> still = EncodeStill(s->bgrx.data(), s->stride, s->w, s->h, maxFile);
    if (!still) {
      for (int i = 0; i < s->requests; ++i) out_.Error(still.error().Message());
      continue;
    }
    if (still->w != s->w) {
      StdLogf("helper: screenshot {}x{} scaled to {}x{} ({:.0f} %) to fit the line limit", s->w, s->h, still->w,
              still->h, 100.0 * still->w / s->w);
    }
    const ipc::Event ev = ipc::ScreenshotDataEvent{s->seconds, base64::EncodeStd(still->bytes)};
    for (int i = 0; i < s->requests; ++i) out_.Emit(ev);
  }
}

Result<void> Recorder::Finish(bool discard) {
  discard_ = discard;
  stop_ = true;
  if (capture_.joinable()) capture_.join();
  for (std::thread& t : audio_) {
    if (t.joinable()) t.join();
  }
  audioQ_.Close();
  shots_.Close();
  if (screenshot_.joinable()) screenshot_.join();
  media_.Close();
  if (encoder_.joinable()) encoder_.join();
  return encoderResult_;
}

}  // namespace tavro::helper
