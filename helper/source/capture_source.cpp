#include "helper/source/capture_source.h"

#include "screencast/screencast.h"
#include "helper/source/portal_source.h"
#include "helper/source/x11_capture.h"

namespace tavro::helper {

namespace {

// On the portal path the desktop's dialog picks: "main" is the screen share.
Result<std::unique_ptr<FrameSource>> openPortal(const ipc::StartCommand& cmd, const ipc::Target& target, int slots) {
  if (target.Kind != ipc::TargetKind::kPortalScreen && target.Kind != ipc::TargetKind::kPortalWindow &&
      target.Kind != ipc::TargetKind::kMain) {
    return Errorf("capture: unknown target \"{}\"", cmd.Target);
  }
  const bool window = ipc::TargetMode(target) == ipc::Mode::kWindow;
  if ((cmd.Mode == ipc::Mode::kWindow) != window) {
    return Errorf("capture: target \"{}\" is not a {}", cmd.Target, ipc::ModeText(cmd.Mode));
  }
  return TRY(PortalSource::Open(window, slots, HelperAskedToEnd));
}

// The X11 source together with the connection its target was resolved on, which stays open
// while the source records (as it did when the recorder opened both itself): the source's
// first pointer image depends on it (with the connection closed before the first grabs, the
// pointer was missing from the video on Xvfb).
class X11Recording final : public FrameSource {
 public:
  X11Recording(std::unique_ptr<XConnection> x, std::unique_ptr<X11Source> src) : x_(std::move(x)), src_(std::move(src)) {}
  int Slots() const override { return src_->Slots(); }
  Result<SourceFrame> Grab(int slot) override { return src_->Grab(slot); }

 private:
  std::unique_ptr<XConnection> x_;
  std::unique_ptr<X11Source> src_;
};

Result<std::unique_ptr<FrameSource>> openX11(const ipc::StartCommand& cmd, const ipc::Target& want, int slots) {
  if (want.Kind == ipc::TargetKind::kPortalScreen || want.Kind == ipc::TargetKind::kPortalWindow) {
    return Errorf("capture: unknown target \"{}\"", cmd.Target);
  }
  std::unique_ptr<XConnection> x = TRY(XConnection::Open());
  X11Target target = TRY(x->Resolve(want));
  if ((cmd.Mode == ipc::Mode::kWindow) != (target.window != 0)) {
    return Errorf("capture: target \"{}\" is not a {}", cmd.Target, ipc::ModeText(cmd.Mode));
  }
  std::unique_ptr<X11Source> src = TRY(X11Source::Open(target, slots, cmd.ShowClicks));
  return std::unique_ptr<FrameSource>(std::make_unique<X11Recording>(std::move(x), std::move(src)));
}

}  // namespace

Result<std::unique_ptr<FrameSource>> OpenSource(const ipc::StartCommand& cmd, int slots) {
  const ipc::Target target = TRY(ipc::ParseTarget(cmd.Target));
  if (screencast::ChooseCapturePath() == screencast::CapturePath::kPortal) return openPortal(cmd, target, slots);
  return openX11(cmd, target, slots);
}

Result<void> RequestScreenAccess() {
  if (screencast::ChooseCapturePath() != screencast::CapturePath::kPortal) return Ok();
  (void)TRY(PortalSource::Open(false, 1, HelperAskedToEnd));
  return Ok();
}

Result<ipc::TargetListing> ListTargets() {
  if (screencast::ChooseCapturePath() == screencast::CapturePath::kPortal) return PortalListing();
  std::unique_ptr<XConnection> x = TRY(XConnection::Open());
  return x->List();
}

}  // namespace tavro::helper
