// The application core: the composition of one run — the state, the page and the backend
// configuration shared by the controllers (pickers, uploads, sign-in, page restore, session
// start/controls/stop) — with the page's binding table, the shell's call-backs and the few
// preference bindings that belong to no controller.
//
// Thread contract: bindings run on the UI thread, one at a time (the slow ones hand their work
// to a task or the session lane); background tasks hold a shared reference to the controller
// they run for, so it outlives them. Shared state is AppState's (see state.h for its locks).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>

#include "app/page.h"
#include "app/page_restore.h"
#include "app/page_script.h"
#include "app/parts.h"
#include "app/pickers.h"
#include "app/session_control.h"
#include "app/sign_in.h"
#include "app/state.h"
#include "app/uploads.h"
#include "base/error.h"
#include "settings/config.h"
#include "shell/shortcut.h"

namespace tavro::app {

class Core : public Part, public std::enable_shared_from_this<Core> {
 public:
  static std::shared_ptr<Core> New(std::shared_ptr<Page> page, config::Config backend,
                                   pavu::desktop::Config cfg, Services svc);

  AppState& state() { return st_; }
  // Every push of the program goes here.
  PageView& view() { return view_; }
  // The controllers.
  SessionControl& session() { return *session_; }
  Uploads& uploads() { return *uploads_; }
  SignIn& signIn() { return *signIn_; }
  PageRestore& restore() { return *restore_; }
  Pickers& pickers() { return *pickers_; }
  // Whether no background task holds a controller now (each task holds the one it runs for).
  bool Idle() const;

  // Binds every page function (the binding table) and pushes what a new page gets.
  void wireWebview();
  // The tray with its call-backs, the recording controls' shortcuts, the floating window.
  void installShell();
  Result<void> tavroOnboardingDone();
  bool tavroShouldShowWarning();
  Result<void> tavroSetSkipWarning(bool skip);
  // The setup view's "Record system sound" switch, kept in the preferences.
  bool tavroRecordSystemSound();
  Result<void> tavroSetRecordSystemSound(bool on);
  std::map<std::string, std::string> tavroAccountInfo();
  void tavroGrantScreen();
  // Tray call-backs.
  void trayNewSession();
  void traySettings();
  void trayViewLogs();
  void trayQuit();
  // A later start of the program handed over to this copy: the window comes to the front as
  // the tray's "New Session…" shows it (during a recording, the bar with its recording view).
  // Any thread; the work runs on a task of its own.
  void showOnHandOver();
  // Before the process ends (Quit, relaunch, the window closed): the recording's browser
  // ends and its profile folder goes. Nothing else of the recording is stopped.
  void endDiagnostics();

 private:
  Core(std::shared_ptr<Page> page, config::Config backend, pavu::desktop::Config cfg, Services svc);

  const std::shared_ptr<Page> page_;
  std::shared_ptr<Pickers> pickers_;
  std::shared_ptr<Uploads> uploads_;
  std::shared_ptr<SignIn> signIn_;
  std::shared_ptr<PageRestore> restore_;
  std::shared_ptr<SessionControl> session_;
  std::array<long, 5> resting_{};  // the controllers' reference counts with no task running
  // The recording controls' shortcuts in force ("" when off); written by installShell before
  // the page's bindings exist, only read afterwards.
  shell::ShortcutKeys shortcutKeys_{};
};

}  // namespace tavro::app
