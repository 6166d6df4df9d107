// The main window's native side: its modes (form, countdown, capsule), hiding, raising,
// dragging, the capsule's visible outline, a confirmation box and relaunching the program.
//
// Thread contract: SetDispatcher and SetMainWindow are called once at start-up, before any
// other call. Every window operation may be called from any thread: it hands the window work
// to the dispatcher (the UI thread) and returns at once. Confirm blocks its caller until the
// user answers; Relaunch does not return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "shell/geometry.h"

namespace tavro::shell {

using Dispatcher = std::function<void(std::function<void()>)>;

// Runs window work on the UI thread (the page bridge's Dispatch). Until set, work runs at
// once on the caller's thread.
void SetDispatcher(Dispatcher d);
// The main window (the page bridge's NativeHandle: a GtkWindow*); 0 = look it up by title.
void SetMainWindow(std::uintptr_t handle);

void SetWindowMode(const std::string& title, int mode);
// The monitor being recorded, by its rectangle on the X screen in device pixels (as RandR
// lists it): the countdown and the capsule go to the bottom centre of that monitor's work
// area. An empty rectangle (a window target, a portal share) leaves them on the monitor the
// window is on. Takes effect with the next SetWindowMode.
void SetCaptureMonitor(Rect deviceRect);
// The form shape; called once at start-up. From then on closing the window only hides it.
void MakeMainWindowFloating(const std::string& title);
void HideWindow(const std::string& title);
// Puts the window away where the user can get it back: hidden while the tray icon is on
// screen, minimised (kept in the dock or task bar) when there is none. Closing the window
// does the same.
void PutWindowAway(const std::string& title);
// Shows the window in its normal state and brings it to the front.
void RaiseWindow(const std::string& title);
// Limits the visible (and clickable) part of the window to the page's pill, given in CSS
// pixels. Ignored for a width or height of 0 or less.
void SetCapsuleRegion(const std::string& title, int x, int y, int w, int h);
// Waits until the window work posted so far has run on the UI thread and reached the X
// server, at most `limit`; from the UI thread itself it only syncs with the X server.
void FlushWindowWork(std::chrono::milliseconds limit);
// Starts a move of the window with the pointer, as if its title bar were dragged.
void DragMove(const std::string& title);
// A modal warning box with OK and Cancel, Cancel the default, kept above; true only for OK.
// confirmLabel is not used: the box shows the standard buttons. On the UI thread it must be
// called from a function the main loop runs (a page binding, a dispatched function): the box
// then turns the loop itself; any other thread waits while the UI thread shows it.
bool Confirm(const std::string& title, const std::string& message, const std::string& confirmLabel);
// Starts this program anew, detached in a session of its own, then ends this process with
// status 0, also when the start failed.
[[noreturn]] void Relaunch();

// The main window handle when set, else the toplevel GtkWindow with exactly this title, else 0.
// Runs on the UI thread (GTK's window list belongs to it).
std::uintptr_t findWindow(const std::string& title);

}  // namespace tavro::shell
