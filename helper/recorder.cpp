#include "helper/recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/base64.h"
#include "base/task.h"
#include "helper/microphone.h"
#include "ipc/helper_side.h"

namespace tavro::helper {

using namespace std::chrono_literals;

// ---- EventOut --------------------------------------------------------------------------

void EventOut::Emit(const ipc::Event& e) {
  Result<std::string> line = ipc::EncodeEvent(e);
  if (!line) {
    StdLogf("helper: {}", line.error().Message());
    return;
  }
  std::lock_guard lock(mu_);
  std::string_view rest = *line;
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; the recording goes on until stdin ends
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- RecordingClock --------------------------------------------------------------------

RecordingClock::RecordingClock() : since_(Clock::now()) {}

RecordingClock::Snapshot RecordingClock::Now() const {
  std::lock_guard lock(mu_);
  double s = base_;
  if (running_ && !halted_) s += std::chrono::duration<double>(Clock::now() - since_).count();
  return {s, gen_, running_ && !halted_, halted_};
}

void RecordingClock::Pause() {
  std::lock_guard lock(mu_);
  if (!running_ || halted_) return;
  base_ += std::chrono::duration<double>(Clock::now() - since_).count();
  running_ = false;
}

void RecordingClock::Resume() {
  std::lock_guard lock(mu_);
  if (running_ || halted_) return;
  since_ = Clock::now();
  running_ = true;
}

void RecordingClock::Restart() {
  std::lock_guard lock(mu_);
  if (halted_) return;
  base_ = 0;
  since_ = Clock::now();
  running_ = true;
  ++gen_;
}

void RecordingClock::Halt() {
  std::lock_guard lock(mu_);
  if (running_ && !halted_) base_ += std::chrono::duration<double>(Clock::now() - since_).count();
  halted_ = true;
}

// ---- Recorder --------------------------------------------------------------------------

namespace {

int even(int v) { return std::max(2, v & ~1); }

std::string presetFromEnv() {
  const char* p = std::getenv("TAVRO_HELPER_X264_PRESET");
  return p != nullptr && p[0] != '\0' ? p : "ultrafast";
}

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::Start(const ipc::StartCommand& cmd, EventOut& out) {
  std::unique_ptr<Recorder> r(new Recorder(out));
  if (cmd.OutputPath.empty()) return Errorf("output: no output path");
  std::unique_ptr<XConnection> x = TRY(XConnection::Open());
  TargetEntry target = TRY(x->Resolve(cmd.Target));
  if ((cmd.Mode == ipc::Mode::kWindow) != (target.window != 0)) {
    return Errorf("capture: target \"{}\" is not a {}", cmd.Target, ipc::ModeText(cmd.Mode));
  }
  r->grabber_ = TRY(Grabber::Open(target, kImageSlots));
  // The first grab fixes the video size (a window may be partly off the screen).
  ImageView first = TRY(r->grabber_->Grab());
  const int w = even(first.w), h = even(first.h);
  // The conversion runs beside the capture on the encoder thread, split over up to four
  // threads so that a large screen converts well within a frame's time.
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  r->converter_ = std::make_unique<Converter>(w, h, threads);

  if (cmd.IncludeMic) {
    Result<std::unique_ptr<Microphone>> mic = Microphone::Open();
    if (mic) {
      r->mic_ = std::move(*mic);
      r->micOk_ = true;
    } else {
      out.Error(mic.error().Message() + " (recording without sound)");
    }
  }
  r->writerOpts_ = Mp4Writer::Options{cmd.OutputPath, w, h, r->mic_ != nullptr, presetFromEnv()};
  TRY(r->openWriter());

  r->clock_.Restart();  // time zero is now, after the set-up
  r->encoder_ = std::thread([p = r.get()] { p->encoderLoop(); });
  r->screenshot_ = std::thread([p = r.get()] { p->screenshotLoop(); });
  r->capture_ = std::thread([p = r.get()] { p->captureLoop(); });
  if (r->mic_) r->audio_ = std::thread([p = r.get()] { p->audioLoop(); });
  out.Status("recording");
  return r;
}

Result<void> Recorder::openWriter() {
  Result<std::unique_ptr<Mp4Writer>> w = Mp4Writer::Open(writerOpts_);
  if (!w) {
    std::error_code ec;
    std::filesystem::remove(writerOpts_.path, ec);  // no half-written header left behind
    return w.error();
  }
  writer_ = std::move(*w);
  return Ok();
}

Recorder::~Recorder() {
  if (encoder_.joinable()) (void)Finish(true);
}

void Recorder::Pause() {
  clock_.Pause();
  out_.Status("paused");
}

void Recorder::Resume() {
  clock_.Resume();
  out_.Status("recording");
}

void Recorder::Restart() {
  clock_.Restart();
  // A marker so that the encoder starts the new take even before the next frame.
  Media m;
  m.gen = clock_.Now().gen;
  (void)media_.Send(std::move(m));
  out_.Status("recording");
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
  std::int64_t nextPts = 0;
  int gen = -1;
  // Grabber slots this thread may grab into; the others wait in media_ or are being
  // converted.
  std::vector<int> freeSlots;
  for (int i = 0; i < kImageSlots; ++i) freeSlots.push_back(i);
  // Time spent grabbing, for the diagnostics at the end.
  std::chrono::steady_clock::duration grabTime{};
  std::int64_t grabs = 0;
  while (!stop_) {
    for (int slot = 0; freeSlots_.TryReceive(slot) == RecvStatus::kOk;) freeSlots.push_back(slot);
    const RecordingClock::Snapshot snap = clock_.Now();
    if (snap.halted) break;
    if (snap.gen != gen) {
      gen = snap.gen;
      nextPts = 0;
    }
    const bool shot = shotRequests_ > 0;
    const double due = static_cast<double>(nextPts) / kFps;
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
    Result<ImageView> img = grabber_->Grab(slot);
    grabTime += std::chrono::steady_clock::now() - t0;
    ++grabs;
    if (!img) {
      out_.Error(Is(img.error(), kWindowGone) ? "capture: the window was closed" : img.error().Message());
      clock_.Halt();
      out_.Status("stopped");
      break;
    }
    if (shot) {
      --shotRequests_;
      Shot s;
      s.w = img->w;
      s.h = img->h;
      s.stride = img->w * 4;
      s.seconds = snap.seconds;
      s.bgrx.resize(static_cast<std::size_t>(s.stride) * s.h);
      for (int y = 0; y < s.h; ++y) {
        std::copy_n(img->data + static_cast<std::ptrdiff_t>(y) * img->stride, s.stride,
                    s.bgrx.data() + static_cast<std::ptrdiff_t>(y) * s.stride);
      }
      if (shots_.TrySend(std::move(s)) != SendStatus::kOk) out_.Error("screenshot: busy, try again");
    }
    if (!snap.running || snap.seconds < due) continue;
    // A late frame takes the slot of its time; the slots passed over are dropped frames.
    const auto pts = std::max(nextPts, static_cast<std::int64_t>(std::floor(snap.seconds * kFps)));
    framesDropped_ += pts - nextPts;
    nextPts = pts + 1;
    Media m;
    m.gen = gen;
    m.slot = slot;
    m.image = *img;
    m.pts = pts;
    if (media_.TrySend(std::move(m)) == SendStatus::kOk) {
      freeSlots.pop_back();
    } else {
      ++framesDropped_;
    }
  }
  captureEnded_ = true;
  if (grabs > 0) {
    StdLogf("helper: capture {:.1f} ms per grab",
            std::chrono::duration<double, std::milli>(grabTime).count() / grabs);
  }
}

void Recorder::audioLoop() {
  std::vector<float> buf(1024);
  while (!stop_) {
    Result<void> r = mic_->Read(buf);
    if (!r) {
      out_.Error(r.error().Message() + " (recording goes on without sound)");
      micOk_ = false;
      return;
    }
    micLevel_ = MeterLevel(buf);
    const RecordingClock::Snapshot snap = clock_.Now();
    if (!snap.running) continue;  // paused: the sound of the pause is not recorded
    Media m;
    m.gen = snap.gen;
    m.audio = buf;
    m.audioEnd = snap.seconds;
    if (media_.TrySend(std::move(m)) != SendStatus::kOk) ++audioDropped_;
  }
}

void Recorder::encoderLoop() {
  int gen = clock_.Now().gen;
  bool failed = false;
  auto fail = [&](const Error& e) {
    out_.Error(e.Message());
    failed = true;
  };
  // Time spent converting, for the diagnostics at the end.
  std::chrono::steady_clock::duration convertTime{};
  std::int64_t conversions = 0;
  while (std::optional<Media> m = media_.Receive()) {
    // Gives the item's grabber slot back to the capture thread however the item ends.
    struct SlotBack {
      Channel<int>& free;
      int slot;
      ~SlotBack() {
        if (slot >= 0) (void)free.TrySend(slot);
      }
    } slotBack{freeSlots_, m->slot};
    if (m->gen != gen) {
      if (m->gen < gen) continue;  // left over from the take before a restart
      gen = m->gen;
      writer_.reset();
      std::error_code ec;
      std::filesystem::remove(writerOpts_.path, ec);
      failed = false;
      if (Result<void> r = openWriter(); !r) fail(r.error());
    }
    if (failed) continue;
    if (m->slot >= 0) {
      const auto t0 = std::chrono::steady_clock::now();
      Result<FramePtr> f = converter_->Convert(m->image);
      convertTime += std::chrono::steady_clock::now() - t0;
      ++conversions;
      if (!f) {
        out_.Error(f.error().Message());
        continue;
      }
      (void)freeSlots_.TrySend(std::exchange(slotBack.slot, -1));
      if (Result<void> r = writer_->WriteVideo(f->get(), m->pts); !r) fail(r.error());
    } else if (!m->audio.empty() && writer_->HasAudio()) {
      // Audio follows the recording clock: a gap (a stalled source) is filled with silence
      // and a chunk that runs ahead is dropped, so sound and picture stay together.
      const auto n = static_cast<std::int64_t>(m->audio.size());
      const std::int64_t expected = std::llround(m->audioEnd * kSampleRate) - n;
      const std::int64_t written = writer_->AudioSamplesWritten();
      const std::int64_t tolerance = kSampleRate / 10;
      if (written > expected + tolerance) continue;
      if (written < expected - tolerance) {
        std::vector<float> silence(static_cast<std::size_t>(expected - written), 0.0f);
        if (Result<void> r = writer_->WriteAudio(silence.data(), silence.size()); !r) {
          fail(r.error());
          continue;
        }
      }
      if (Result<void> r = writer_->WriteAudio(m->audio.data(), m->audio.size()); !r) fail(r.error());
    }
  }
  if (discard_) {
    writer_.reset();
    std::error_code ec;
    std::filesystem::remove(writerOpts_.path, ec);
    encoderResult_ = Ok();
    return;
  }
  if (!writer_) {
    encoderResult_ = Errorf("output: no file was written");
    return;
  }
  if (conversions > 0) {
    StdLogf("helper: {:.1f} ms per conversion",
            std::chrono::duration<double, std::milli>(convertTime).count() / conversions);
  }
  StdLogf("helper: {} frames written, {} dropped, {} audio chunks dropped", writer_->VideoFrames(),
          framesDropped_.load(), audioDropped_.load());
  encoderResult_ = writer_->Finish();
  if (encoderResult_ && failed) encoderResult_ = Errorf("output: the recording is incomplete");
}

void Recorder::screenshotLoop() {
  while (std::optional<Shot> s = shots_.Receive()) {
    Result<std::string> png = EncodePng(s->bgrx.data(), s->stride, s->w, s->h);
    if (!png) {
      out_.Error(png.error().Message());
      continue;
    }
    out_.Emit(ipc::ScreenshotDataEvent{s->seconds, base64::EncodeStd(*png)});
  }
}

Result<void> Recorder::Finish(bool discard) {
  discard_ = discard;
  stop_ = true;
  if (capture_.joinable()) capture_.join();
  if (audio_.joinable()) audio_.join();
  shots_.Close();
  if (screenshot_.joinable()) screenshot_.join();
  media_.Close();
  if (encoder_.joinable()) encoder_.join();
  return encoderResult_;
}

}  // namespace tavro::helper
