/*
 * Chooses between the desktop portal and X11, asking ChooseCapturePath anew on each call and
 * keeping no state between calls. Both openers refuse a command whose mode and target disagree
 * before they open a source. Failures travel up to the caller through TRY.
 */
#include "helper/capture_source.h"

#include "capture/screencast.h"
#include "helper/portal_source.h"

namespace tavro::helper {

namespace {

Result<std::unique_ptr<FrameSource>> openPortal(const ipc::StartCommand& cmd, int slots) {
  const bool window = cmd.Target.starts_with("window-");
  if (cmd.Target != kPortalScreenId && cmd.Target != kPortalWindowId && cmd.Target != "main") {
    return Errorf("capture: unknown target \"{}\"", cmd.Target);
  }
  // "main" lacks the window prefix, so it counts as a screen: with Mode kWindow it is refused
  // here.
  if ((cmd.Mode == ipc::Mode::kWindow) != window) {
    return Errorf("capture: target \"{}\" is not a {}", cmd.Target, ipc::ModeText(cmd.Mode));
  }
  return TRY(PortalSource::Open(window, slots, HelperAskedToEnd));
}

Result<std::unique_ptr<FrameSource>> openX11(const ipc::StartCommand& cmd, int slots) {
  std::unique_ptr<XConnection> x = TRY(XConnection::Open());
  TargetEntry target = TRY(x->Resolve(cmd.Target));
  if ((cmd.Mode == ipc::Mode::kWindow) != (target.window != 0)) {
    return Errorf("capture: target \"{}\" is not a {}", cmd.Target, ipc::ModeText(cmd.Mode));
  }
  return TRY(X11Source::Open(target, slots));
}

}  // namespace

Result<std::unique_ptr<FrameSource>> OpenSource(const ipc::StartCommand& cmd, int slots) {
  if (capture::ChooseCapturePath() == capture::CapturePath::kPortal) return openPortal(cmd, slots);
  return openX11(cmd, slots);
}

// Opens a one-slot screen source and drops it at once, so only success or failure reaches the
// caller. Off the portal path it succeeds without opening anything.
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
