// Desktop notifications (org.freedesktop.Notifications on the session bus) for news that
// arrives while the main window is away: hidden in the tray or minimised.
//
// Thread contract: any thread; the check and the D-Bus calls run on the UI thread through the
// dispatcher (window.h), an action's call-back on a task of its own.
#pragma once

#include <functional>
#include <string>

namespace tavro::shell {

// When the window titled title is hidden or minimised, shows a notification with summary and
// body; with an action label and onAction, the notification offers that action where the
// server supports actions (clicking the notification itself does the same). Nothing when the
// window is on screen, where the page says it. Without a notification server: one log line.
void NotifyWhileAway(const std::string& title, std::string summary, std::string body, std::string actionLabel,
                     std::function<void()> onAction);

}  // namespace tavro::shell
