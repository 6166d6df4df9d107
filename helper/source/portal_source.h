// The Wayland frame source: a screen-cast portal session and its PipeWire stream. Frames
// come only when the screen changes; between them (and before the first one) every grab
// gives the newest frame again, black until the desktop has sent one, so the recorder's
// clock runs at a constant rate from the start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "helper/frame/frame_source.h"
#include "helper/source/pipewire_stream.h"
#include "helper/source/portal_session.h"
#include "ipc/target.h"

namespace tavro::helper {

// The listing: one screen entry, and one window entry when the portal offers windows.
// kPortalMissing when no portal answers.
Result<ipc::TargetListing> PortalListing();

// Thread contract: FrameSource's (Open on the starting thread, then Grab on the capture
// thread).
class PortalSource final : public FrameSource {
 public:
  // window: a window share (else the screen). Restores the stored choice when there is a
  // token, stores the new token the portal gives. cancelled: asked while the desktop's
  // dialog is open.
  static Result<std::unique_ptr<PortalSource>> Open(bool window, int slots, std::function<bool()> cancelled);
  ~PortalSource() override;
  PortalSource(const PortalSource&) = delete;
  PortalSource& operator=(const PortalSource&) = delete;

  int Slots() const override { return static_cast<int>(slots_.size()); }
  // The newest frame (black before the first); kShareEnded once the desktop ended the share.
  Result<SourceFrame> Grab(int slot) override;

 private:
  PortalSource() = default;
  struct Slot {
    std::vector<std::uint8_t> pixels;
    int w = 0, h = 0;
    std::uint64_t seq = 0;  // the stream's frame number in it; 0: black
  };
  // Declared in this order so that the stream is gone before the session closes.
  std::unique_ptr<PortalSession> session_;
  std::unique_ptr<PipeWireStream> stream_;
  bool metadataCursor_ = false;
  int fmtW_ = 0, fmtH_ = 0;
  std::vector<Slot> slots_;
  // The frame the previous grab gave (any slot): a grab of the same one reports no damage.
  std::uint64_t lastSeq_ = 0;
  int lastW_ = 0, lastH_ = 0;
};

// Gives up a waiting portal request when the helper is asked to end: a termination signal is
// pending (they are blocked and wait for the command loop) or standard input has closed.
bool HelperAskedToEnd();

}  // namespace tavro::helper
