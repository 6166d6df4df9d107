// The tray icon and its menu (StatusNotifierItem through libayatana-appindicator3, which falls
// back to an XEmbed tray icon when no StatusNotifier host runs).
//
// Thread contract: SetupTray once, after SetDispatcher (window.h); the indicator is created
// and driven on the UI thread through the dispatcher. SetRecording may be called from any
// thread. Menu call-backs run on tasks of their own, never on the UI thread.
#pragma once

#include <functional>
#include <string>

namespace tavro::shell {

// Stores the names and call-backs (each may be empty) and creates the tray on the UI thread;
// returns at once. A failure (no runtime folder, icons not written) leaves the program
// without a tray and writes one log line. So does a missing tray host: neither a
// StatusNotifier watcher on the session bus nor an XEmbed system tray, at start-up or when
// the watcher goes away later (one line per process; the indicator takes the host back when
// one appears).
void SetupTray(std::string appName, std::string appVersion, std::function<void()> onNewSession,
               std::function<void()> onSettings, std::function<void()> onViewLogs, std::function<void()> onQuit);

// Shows the recording icon and the recording controls' items ("Pause / Resume", "Take
// screenshot", "Add marker", "Finish": each runs its ControlAction, shortcut.h, and shows its
// shortcut) when on, the idle icon and no such items when off; nothing before the tray exists.
void SetRecording(bool on);

// Runs fn on the UI thread (it must return at once) each time the tray's menu is about to open: the host asked
// for it over D-Bus (AboutToShow, or the "opened" event), or the XEmbed fallback pops it up.
// A menu item is usually chosen a moment later, so the program can get ready for it. Call
// before SetupTray.
void SetMenuOpening(std::function<void()> fn);

// Shows "Uploads waiting (N)" at the top of the menu while n > 0 and hides it at 0; choosing
// it starts retry on a task of its own. Any thread; applied on the UI thread after the tray
// exists (a count given earlier is applied once it does).
void SetUploadsWaiting(int n, std::function<void()> retry);

// True when the tray icon is on screen: the indicator is registered with a StatusNotifier
// host, or shown in an XEmbed system tray. UI thread.
bool TrayReachable();

}  // namespace tavro::shell
