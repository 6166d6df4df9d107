#include "helper/source/capture_source.h"

#include "capture/screencast.h"
#include "helper/source/portal_source.h"

namespace tavro::helper {

namespace {

Result<std::unique_ptr<FrameSource>> openPortal(const ipc::StartCommand& cmd, int slots) {
  const bool window = cmd.Target.starts_with("window-");
  if (cmd.Target != kPortalScreenId && cmd.Target != kPortalWindowId && cmd.Target != "main") {
    return Errorf("capture: unknown target \"{}\"", cmd.Target);
  }
  if ((cmd.Mode == ipc::Mode::kWindow) != window) {
    return Errorf("capture: target \"{}\" is not a {}", cmd.Target, ipc::ModeText(cmd.Mode));
  }
  return TRY(PortalSource::Open(window, slots, HelperAskedToEnd));
}

// The X11 source together with the connection its target was resolved on, which stays open
// while the source records (as it did when the recorder opened both itself): the source's
// first pointer image depends on it (with the connection closed before the first grabs, the
// pointer was missing from the video on Xvfb).
class X11Target final : public FrameSource {
 public:
  X11Target(std::unique_ptr<XConnection> x, std::unique_ptr<X11Source> src) : x_(std::move(x)), src_(std::move(src)) {}
  int Slots() const override { return src_->Slots(); }
  Result<SourceFrame> Grab(int slot) override { return src_->Grab(slot); }

 private:
  std::unique_ptr<XConnection> x_;
  std::unique_ptr<X11Source> src_;
};

Result<std::unique_ptr<FrameSource>> openX11(const ipc::StartCommand& cmd, int slots) {
  std::unique_ptr<XConnection> x = TRY(XConnection::Open());
  TargetEntry target = TRY(x->Resolve(cmd.Target));
  if ((cmd.Mode == ipc::Mode::kWindow) != (target.window != 0)) {
    return Errorf("capture: target \"{}\" is not a {}", cmd.Target, ipc::ModeText(cmd.Mode));
  }
  std::unique_ptr<X11Source> src = TRY(X11Source::Open(target, slots));
  return std::unique_ptr<FrameSource>(std::make_unique<X11Target>(std::move(x), std::move(src)));
}

}  // namespace

Result<std::unique_ptr<FrameSource>> OpenSource(const ipc::StartCommand& cmd, int slots) {
  if (capture::ChooseCapturePath() == capture::CapturePath::kPortal) return openPortal(cmd, slots);
  return openX11(cmd, slots);
}

Result<void> RequestScreenAccess() {
  if (capture::ChooseCapturePath() != capture::CapturePath::kPortal) return Ok();
  (void)TRY(PortalSource::Open(false, 1, HelperAskedToEnd));
  return Ok();
}

Result<TargetListing> ListTargets() {
  if (capture::ChooseCapturePath() == capture::CapturePath::kPortal) return PortalListing();
  std::unique_ptr<XConnection> x = TRY(XConnection::Open());
  return x->List();
}

}  // namespace tavro::helper
