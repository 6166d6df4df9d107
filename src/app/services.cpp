/*
 * Builds the production record of outside services: each callable member gets a small lambda that
 * forwards to the shell, keychain, browser, disk or clock function behind it. The lambdas capture
 * nothing, so a single member can be wrapped afterwards, as Run does with relaunch to release the
 * instance lock first. Timeouts and intervals keep their header defaults; only the retry waits can
 * come from the environment, read once while the record is built.
 */
#include "app/services.h"

#include <cstdio>
#include <cstdlib>

#include "applog/applog.h"
#include "diag/launcher.h"
#include "platform/keychain.h"
#include "platform/open.h"
#include "shell/notify.h"
#include "shell/shortcut.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace tavro::app {

Services DefaultServices() {
  Services s;
  s.shell.setWindowMode = [](const std::string& title, int mode) { shell::SetWindowMode(title, mode); };
  // The shortcut grab follows the recording state in one call, so setRecording(false), as in
  // endFailedStart, also lets the keys go.
  s.shell.setRecording = [](bool on) {
    shell::SetRecording(on);
    shell::GrabShortcuts(on);
  };
  s.shell.setShortcutKeys = [](const shell::ShortcutKeys& keys) { return shell::SetShortcutKeys(keys); };
  s.shell.setControlAction = [](shell::Control c, std::function<void()> fn) {
    shell::SetControlAction(c, std::move(fn));
  };
  s.shell.hideWindow = [](const std::string& title) { shell::HideWindow(title); };
  s.shell.putAwayWindow = [](const std::string& title) { shell::PutWindowAway(title); };
  s.shell.notifyWhileAway = [](const std::string& title, std::string summary, std::string body, std::string label,
                               std::function<void()> onAction) {
    shell::NotifyWhileAway(title, std::move(summary), std::move(body), std::move(label), std::move(onAction));
  };
  // One second bounds the wait. startSession calls this between hiding the window and starting the
  // helper, to keep the window out of the first frame.
  s.shell.flushWindow = [] { shell::FlushWindowWork(std::chrono::seconds(1)); };
  s.shell.raiseWindow = [](const std::string& title) { shell::RaiseWindow(title); };
  s.shell.makeFloating = [](const std::string& title) { shell::MakeMainWindowFloating(title); };
  s.shell.dragMove = [](const std::string& title) { shell::DragMove(title); };
  s.shell.setCapsuleRegion = [](const std::string& title, int x, int y, int w, int h) {
    shell::SetCapsuleRegion(title, x, y, w, h);
  };
  s.shell.setCaptureMonitor = [](int x, int y, int w, int h) { shell::SetCaptureMonitor({x, y, w, h}); };
  s.shell.confirm = [](const std::string& title, const std::string& message, const std::string& label) {
    return shell::Confirm(title, message, label);
  };
  s.shell.relaunch = [] { shell::Relaunch(); };
  s.shell.setupTray = [](std::string name, std::string version, std::function<void()> a, std::function<void()> b,
                         std::function<void()> c, std::function<void()> d) {
    shell::SetupTray(std::move(name), std::move(version), std::move(a), std::move(b), std::move(c), std::move(d));
  };
  s.shell.setDispatcher = [](std::function<void(std::function<void()>)> d) { shell::SetDispatcher(std::move(d)); };
  s.shell.setMainWindow = [](std::uintptr_t h) { shell::SetMainWindow(h); };
  s.shell.setUploadsWaiting = [](int n, std::function<void()> retry) { shell::SetUploadsWaiting(n, std::move(retry)); };

  s.tokenGet = [] { return platform::keychain::Get(); };
  s.tokenSet = [](const std::string& token) { return platform::keychain::Set(token); };
  s.tokenDelete = [] { return platform::keychain::Delete(); };
  s.open = [](const std::string& target) { return platform::Open(target); };
  s.findBrowser = [] { return diag::FindBrowser(); };
  s.signInWithBrowser = [](std::stop_token stop, std::string_view backendURL) {
    return auth::SignInWithBrowser(std::move(stop), backendURL);
  };
  s.newCapture = [] { return diag::NewCapture(); };
  s.stdoutLine = [](std::string_view line) {
    // The length is passed because a string_view need not end in NUL. No newline is added, so the
    // caller's text brings its own; the flush gets it through a pipe at once.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  s.exit = [](int status) {
    // _Exit runs no destructors or atexit handlers and may drop buffered output, so all open
    // output streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.freeBytes = [](const std::string& dir) { return recordings::FreeBytes(dir); };
  // Unset or empty keeps the default waits. "5,20" asks for 5 s and then 20 s; text that Parse
  // refuses is logged and the defaults stay.
  if (const char* waits = std::getenv("TAVRO_RETRY_WAITS"); waits != nullptr && *waits != '\0') {
    if (auto b = recordings::Backoff::Parse(waits)) {
      s.retryBackoff = *b;
    } else {
      applog::Printf("TAVRO_RETRY_WAITS: {}", b.error().Message());
    }
  }
  return s;
}

}  // namespace tavro::app
