// The desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast on the session
// bus), through GDBus: what the portal offers, and one screen-cast session from CreateSession
// to the PipeWire remote it hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tavro::helper {

// No portal answers, or the one that does has no ScreenCast backend for this desktop.
inline constexpr char kPortalMissingText[] =
    "Screen recording on Wayland needs xdg-desktop-portal with a backend for this desktop";
// The user (or the desktop on the user's behalf) refused the share.
inline constexpr char kShareRefusedText[] = "Screen sharing was not allowed";
inline constexpr ErrorKind kPortalMissing{"no screen-cast portal"};
inline constexpr ErrorKind kShareRefused{"screen share refused"};
inline constexpr ErrorKind kShareCancelled{"screen share request cancelled"};

// Source types and cursor modes as the portal numbers them.
inline constexpr std::uint32_t kSourceMonitor = 1, kSourceWindow = 2;
inline constexpr std::uint32_t kCursorHidden = 1, kCursorEmbedded = 2, kCursorMetadata = 4;

struct PortalInfo {
  std::uint32_t version = 0;
  std::uint32_t sourceTypes = 0;  // AvailableSourceTypes
  std::uint32_t cursorModes = 0;  // AvailableCursorModes (0 before version 2)
};

// The cursor mode to ask for: embedded where offered, else metadata (drawn by the helper),
// else hidden; 0 when the portal has no cursor modes at all (version 1).
std::uint32_t ChooseCursorMode(std::uint32_t available);

// One screen-cast session. Open runs CreateSession, SelectSources (persist_mode 2, the
// restore token when there is one), Start and OpenPipeWireRemote on a private bus connection;
// the destructor closes the session and the connection, so the desktop's sharing indicator
// goes away (the portal also closes it when the helper dies, as the connection drops).
// Thread contract: one thread at a time.
class PortalSession {
 public:
  struct Options {
    std::uint32_t sourceType = kSourceMonitor;
    std::string restoreToken;
    // Asked while waiting for the desktop's dialog; true gives up (kShareCancelled).
    std::function<bool()> cancelled;
    // How long the user may take over the desktop's dialog.
    std::chrono::seconds dialogLimit{300};
  };

  // The portal's ScreenCast properties; kPortalMissing when no portal answers or it has no
  // ScreenCast interface.
  static Result<PortalInfo> Probe();
  // kPortalMissing, kShareRefused (the dialog was refused) or another error of the portal.
  static Result<std::unique_ptr<PortalSession>> Open(const Options& o);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const PortalInfo& Info() const { return info_; }
  std::uint32_t CursorMode() const { return cursorMode_; }
  // The PipeWire node of the (first) stream, and its size as the portal reported it (0 when
  // it did not).
  std::uint32_t Node() const { return node_; }
  int StreamW() const { return streamW_; }
  int StreamH() const { return streamH_; }
  // The token that restores this choice next time without the dialog (empty when the portal
  // gave none).
  const std::string& RestoreToken() const { return restoreToken_; }
  // The PipeWire remote's descriptor; the caller owns it (-1 after the first call).
  int TakeRemoteFd();
  // True once the portal has closed the session on its side (the user stopped sharing from
  // the desktop). Handles the bus messages that came in meanwhile; never waits.
  bool ClosedByDesktop();

 private:
  struct Impl;
  explicit PortalSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  PortalInfo info_;
  std::uint32_t cursorMode_ = 0;
  std::uint32_t node_ = 0;
  int streamW_ = 0, streamH_ = 0;
  std::string restoreToken_;
  int fd_ = -1;
};

}  // namespace tavro::helper
