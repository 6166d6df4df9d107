// The capture path of this session (X11 or the screen-cast portal) and what it records from:
// the frame source for a start command, and the target listing.
#pragma once

#include <memory>

#include "base/error.h"
#include "helper/frame/frame_source.h"
#include "ipc/protocol.h"
#include "ipc/target.h"

namespace tavro::helper {

// The frame source for the start command's target, on this session's capture path.
Result<std::unique_ptr<FrameSource>> OpenSource(const ipc::StartCommand& cmd, int slots);

// The targets of this session's capture path.
Result<ipc::TargetListing> ListTargets();

// Asks the desktop for the screen once, ahead of any recording (the onboarding's grant): on the
// portal path a share is started and closed again, which stores its restore token; on X11
// there is nothing to ask.
Result<void> RequestScreenAccess();

}  // namespace tavro::helper
