// What the application core reaches outside itself — the native shell, the credential store,
// the desktop's URL opener, browser discovery, the browser sign-in flow, the clock, process
// exit — gathered in one record so that tests can watch or replace each piece. Production
// uses DefaultServices(); every member is set there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/signin.h"
#include "backend/upload.h"
#include "base/error.h"
#include "diag/capture.h"
#include "recordings/disk.h"
#include "shell/shortcut.h"

namespace tavro::app {

// The native shell's window and tray operations; each returns at once (Confirm excepted).
struct ShellOps {
  std::function<void(const std::string& title, int mode)> setWindowMode;
  std::function<void(bool on)> setRecording;
  std::function<void(const std::string& title)> hideWindow;
  // Hidden while the tray icon shows, minimised without one (shell::PutWindowAway).
  std::function<void(const std::string& title)> putAwayWindow;
  // A desktop notification while the window is hidden or minimised (shell::NotifyWhileAway).
  std::function<void(const std::string& title, std::string summary, std::string body, std::string actionLabel,
                     std::function<void()> onAction)>
      notifyWhileAway;
  // Waits (briefly) until the window work asked for so far is on the screen.
  std::function<void()> flushWindow;
  std::function<void(const std::string& title)> raiseWindow;
  std::function<void(const std::string& title)> makeFloating;
  std::function<void(const std::string& title)> dragMove;
  std::function<void(const std::string& title, int x, int y, int w, int h)> setCapsuleRegion;
  // The recorded monitor's rectangle in device pixels (0 x 0: none; shell::SetCaptureMonitor).
  std::function<void(int x, int y, int w, int h)> setCaptureMonitor;
  std::function<bool(const std::string& title, const std::string& message, const std::string& label)> confirm;
  std::function<void()> relaunch;  // does not return in production
  std::function<void(std::string name, std::string version, std::function<void()> newSession,
                     std::function<void()> settings, std::function<void()> viewLogs,
                     std::function<void()> quit)>
      setupTray;
  // The recording controls' global shortcuts (grabbed while recording) and tray items: the
  // combinations in force (returned after checking) and what each control does.
  std::function<shell::ShortcutKeys(const shell::ShortcutKeys& keys)> setShortcutKeys;
  std::function<void(shell::Control control, std::function<void()> action)> setControlAction;
  std::function<void(std::function<void(std::function<void()>)> dispatcher)> setDispatcher;
  std::function<void(std::uintptr_t handle)> setMainWindow;
  // The tray's "Uploads waiting (N)" item (hidden at 0); choosing it calls retry.
  std::function<void(int waiting, std::function<void()> retry)> setUploadsWaiting;
};

struct Services {
  ShellOps shell;

  // The credential store (the backend access token).
  std::function<Result<std::string>()> tokenGet;
  std::function<Result<void>(const std::string& token)> tokenSet;
  std::function<Result<void>()> tokenDelete;

  // Opens a URL or folder with the desktop's default handler.
  std::function<Result<void>(const std::string& target)> open;
  // The Chromium-family browser diagnostics would use.
  std::function<Result<std::string>()> findBrowser;
  // The browser sign-in flow against a backend base URL; gives up when stop is requested.
  std::function<Result<auth::SignInResult>(std::stop_token stop, std::string_view backendURL)> signInWithBrowser;
  // A new diagnostics capture for one recording.
  std::function<std::shared_ptr<diag::Capture>()> newCapture;
  // Writes one line to the process's standard output.
  std::function<void(std::string_view line)> stdoutLine;
  // Ends the process at once (the tray's Quit).
  std::function<void(int status)> exit;

  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits of the recording pipeline.
  std::chrono::milliseconds helperStopTimeout{10000};  // finished event after the stop command
  std::chrono::milliseconds helperKillGrace{500};      // after killing a helper that did not finish
  std::chrono::milliseconds targetListDeadline{10000};
  // Extra options for every video upload (tests shorten the waits between attempts).
  std::vector<backend::UploadOption> uploadOptions;

  // The recordings folder's guard and hand-over queue.
  // Free bytes on the filesystem that holds a folder.
  std::function<Result<std::uint64_t>(const std::string& dir)> freeBytes;
  std::chrono::milliseconds diskCheckInterval{2000};
  // Waits between retries of a queued upload; TAVRO_RETRY_WAITS ("s1,s2,…" in seconds)
  // replaces 30 s, 2 min, 10 min, then hourly.
  recordings::Backoff retryBackoff;
};

Services DefaultServices();

}  // namespace tavro::app
