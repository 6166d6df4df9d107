// Background tasks and the standard diagnostic logger.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavro {

// Starts fn on a detached, named thread (the name is cut to the 15 bytes Linux keeps).
// Anything fn throws is caught and reported through the task failure reporter; nothing
// escapes the thread. Nothing joins the task: it must end on its own.
void spawnTask(std::string name, std::function<void()> fn);

// Names the calling thread, for debuggers, crash dumps and the system's thread lists
// (cut to 15 bytes, the Linux limit, so every system shows the same name).
void NameThisThread(const std::string& name);

// Where spawnTask reports an escaped exception ("task <name>: <what>"). Defaults to
// StdLog; the application points it at its log once that is open.
void SetTaskFailureReporter(std::function<void(const std::string&)> report);

// The standard diagnostic logger: one line on standard error prefixed with the local date
// and time as "YYYY/MM/DD hh:mm:ss ". Used by the parts that must not write the
// application log (preferences warnings, browser diagnostics).
void StdLog(std::string_view message);

template <class... Args>
void StdLogf(fmt::format_string<Args...> f, Args&&... args) {
  StdLog(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tavro
