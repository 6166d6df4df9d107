#include "helper/source/portal_source.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/task.h"
#include "screencast/screencast.h"

namespace tavro::helper {

// The portal lets the user pick in the desktop's own dialog.
Result<ipc::TargetListing> PortalListing() {
  const PortalInfo info = TRY(PortalSession::Probe());
  ipc::TargetListing l;
  l.Displays.push_back({ipc::FormatTarget({ipc::TargetKind::kPortalScreen}),
                        "Entire screen \u2014 chosen when recording starts", std::nullopt});
  if ((info.sourceTypes & kSourceWindow) != 0) {
    l.Windows.push_back({ipc::FormatTarget({ipc::TargetKind::kPortalWindow}),
                         "A window \u2014 chosen when recording starts", std::nullopt});
  }
  return l;
}

bool HelperAskedToEnd() {
  sigset_t pending;
  if (::sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1)) {
    return true;
  }
  pollfd p{0, 0, 0};  // POLLHUP and POLLERR are reported without being asked for
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Result<std::unique_ptr<PortalSource>> PortalSource::Open(bool window, int slots, std::function<bool()> cancelled) {
  std::unique_ptr<PortalSource> s(new PortalSource());
  PortalSession::Options o;
  o.sourceType = window ? kSourceWindow : kSourceMonitor;
  o.restoreToken = screencast::LoadScreenCastToken(window);
  o.cancelled = std::move(cancelled);
  s->session_ = TRY(PortalSession::Open(o));
  if (const std::string& token = s->session_->RestoreToken(); !token.empty() && token != o.restoreToken) {
    if (Result<void> r = screencast::StoreScreenCastToken(window, token); !r) StdLogf("helper: {}", r.error().Message());
  }
  s->metadataCursor_ = s->session_->CursorMode() == kCursorMetadata;
  s->stream_ = TRY(PipeWireStream::Connect(s->session_->TakeRemoteFd(), s->session_->Node(), s->metadataCursor_));
  const auto [w, h] = TRY(s->stream_->WaitForFormat(std::chrono::seconds(10)));
  s->fmtW_ = w;
  s->fmtH_ = h;
  // The desktop's first picture follows the format within a frame or two, later on a busy
  // machine: waiting a moment for it keeps the recording from opening on black frames. A
  // damage-driven portal may send nothing for an idle screen; that recording starts black.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (s->stream_->Frames() == 0 && !s->stream_->Ended() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s->slots_.resize(static_cast<std::size_t>(std::max(1, slots)));
  return s;
}

PortalSource::~PortalSource() {
  if (stream_) {
    StdLogf("helper: PipeWire frames received {}, skipped {}", stream_->Frames(), stream_->Skipped());
  }
  stream_.reset();
  session_.reset();
}

Result<SourceFrame> PortalSource::Grab(int slot) {
  if (session_->ClosedByDesktop()) return Error("the desktop ended the screen share", &kShareEnded);
  if (std::optional<std::string> why = stream_->Ended()) {
    return Error(fmt::format("the desktop ended the screen share ({})", *why), &kShareEnded);
  }
  Slot& s = slots_.at(static_cast<std::size_t>(slot));
  // A pointer drawn from metadata stays in the pixels: such a slot is always copied afresh.
  const std::uint64_t seq = stream_->CopyLatest(metadataCursor_ ? 0 : s.seq, s.pixels, s.w, s.h);
  if (seq == 0 && (s.pixels.empty() || s.w != fmtW_ || s.h != fmtH_)) {
    s.w = fmtW_;
    s.h = fmtH_;
    s.pixels.assign(static_cast<std::size_t>(s.w) * static_cast<std::size_t>(s.h) * 4, 0);
  }
  s.seq = seq;
  SourceFrame f;
  f.image = ImageView{s.pixels.data(), s.w * 4, s.w, s.h};
  if (metadataCursor_) f.pointer = stream_->Pointer();
  // The desktop sent nothing new since the previous grab (an idle screen): nothing changed,
  // so the recorder repeats the frame without the encoder. Otherwise the whole image is new:
  // the stream says nothing finer.
  if (seq == lastSeq_ && s.w == lastW_ && s.h == lastH_ && lastW_ > 0) f.damage = Region{};
  lastSeq_ = seq;
  lastW_ = s.w;
  lastH_ = s.h;
  return f;
}

}  // namespace tavro::helper
