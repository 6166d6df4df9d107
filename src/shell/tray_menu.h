// Internal: the tray menu, built apart from the indicator so that it can be tested alone.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace tavro::shell {

struct TrayActions {
  std::function<void()> newSession, settings, viewLogs, quit;
};

// The menu's texts, in order; "" marks a separator.
inline constexpr const char* kNewSessionText = "New Session\u2026";
inline constexpr const char* kSettingsText = "Settings\u2026";
inline constexpr const char* kViewLogsText = "View Logs";
inline constexpr const char* kQuitText = "Quit";
// Shown only while a recording runs, at the top of the menu, in this order (the controls of
// shortcut.h), each with its shortcut as the accelerator label; then a separator.
inline constexpr const char* kPauseResumeText = "Pause / Resume";
inline constexpr const char* kScreenshotText = "Take screenshot";
inline constexpr const char* kFinishText = "Finish";
inline constexpr const char* kAddMarkerText = "Add marker";
// The queued-uploads item: "Uploads waiting (N)".
std::string uploadsWaitingText(int n);

// The version line: app name, " v", app version.
std::string versionLine(const std::string& appName, const std::string& appVersion);

// Builds the menu (UI thread): New Session… with the accelerator label Ctrl+Alt+N (shown
// only; no shortcut is registered), separator, Settings…, View Logs, separator, the greyed
// version line, separator, Quit. Activating an item starts its action, when set, on a task of
// its own and does not wait for it. The menu is floating (as gtk_menu_new returns it).
GtkMenu* buildTrayMenu(const std::string& appName, const std::string& appVersion, const TrayActions& actions);

}  // namespace tavro::shell
