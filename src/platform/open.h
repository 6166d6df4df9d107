// Opening a URL or a folder with the desktop's default handler.
#pragma once

#include <string>

#include "base/error.h"

namespace tavro::platform {

// Asks the desktop's default handler (xdg-open) to open a URL or folder. Returns once the
// handler has started; never waits for it. The target is passed as one argument and never
// parsed by a shell.
Result<void> Open(const std::string& target);

}  // namespace tavro::platform
