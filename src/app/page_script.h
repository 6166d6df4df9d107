// The one place that writes page script: each typed push as the call of its page function.
#pragma once

#include <string>

#include "app/page_view.h"

namespace tavro::app {

// "window.tavro<Name>(<arguments>)": texts as double-quoted JavaScript string literals,
// records as JSON objects in the page's key order, the clock as "mm:ss".
std::string Script(const push::Push& p);
// "%02d:%02d" of whole minutes (not wrapped into hours) and the remaining seconds.
std::string fmtClock(double seconds);
// The page's name of a view ("setup"), as in its saved state.
const char* ViewName(push::View v);
// The page function a push calls ("tavroShow"), for logs and test output.
const char* FunctionName(const push::Push& p);

}  // namespace tavro::app
