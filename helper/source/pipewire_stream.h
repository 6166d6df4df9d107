// A PipeWire video stream (libpipewire-0.3) consumed from a remote the screen-cast portal
// opened: plain-memory buffers (MemFd, MemPtr), 32-bit BGRx/RGBx/BGRA/RGBA pixels, the
// newest frame kept in BGRX for whoever grabs it, and the pointer from cursor metadata.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "helper/frame/frame_source.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_buffer;
struct spa_pod;

namespace tavro::helper {

// Thread contract: the stream's callbacks run on its own PipeWire thread; the public methods
// on one other thread at a time. The newest frame is guarded by an internal lock.
class PipeWireStream {
 public:
  // fd: the portal's remote (owned from now on, also on failure); node: the stream's node.
  // wantCursor: ask for cursor metadata (the portal's metadata cursor mode).
  static Result<std::unique_ptr<PipeWireStream>> Connect(int fd, std::uint32_t node, bool wantCursor);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Waits until the stream has agreed on a format; gives its size. Fails when the stream
  // ended or nothing was agreed within the limit.
  Result<std::pair<int, int>> WaitForFormat(std::chrono::milliseconds limit);

  // Copies the newest frame into dst (BGRX, stride w*4, resized as needed) unless its number
  // is `have` already. Gives the frame's number, 0 while no frame has come.
  std::uint64_t CopyLatest(std::uint64_t have, std::vector<std::uint8_t>& dst, int& w, int& h);
  // The pointer as the last buffer's cursor metadata described it (no image without it).
  PointerState Pointer() const;
  // Why the stream ended (the desktop or PipeWire closed it), or nullopt while it runs.
  std::optional<std::string> Ended() const;
  // Frames received and buffers skipped (empty or corrupted), for the diagnostics.
  std::uint64_t Frames() const;
  std::uint64_t Skipped() const;

 private:
  struct Callbacks;
  PipeWireStream() = default;
  void onStateChanged(int oldState, int state, const char* error);
  void onParamChanged(std::uint32_t id, const spa_pod* param);
  void onProcess();
  void onCoreError(std::uint32_t id, int res, const char* message);
  void endWith(std::string why);
  void readCursor(pw_buffer* b);
  void onRemoveBuffer(pw_buffer* b);
  struct Held;
  void keep(const Held& f);  // copies a frame into kept_; mu_ held

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<Callbacks> hooks_;
  bool wantCursor_ = false;

  mutable std::mutex mu_;  // guards every field below
  bool formatKnown_ = false;
  std::uint32_t format_ = 0;  // the negotiated spa_video_format
  int fmtW_ = 0, fmtH_ = 0;
  bool streaming_ = false;
  std::optional<std::string> ended_;
  // The newest frame stays in its PipeWire buffer, held back from the producer until a newer
  // one comes, so that a grab copies it once, straight into its slot. A held buffer that
  // PipeWire takes away (a new format) is copied into `kept_` first.
  struct Held {
    pw_buffer* buffer = nullptr;
    const std::uint8_t* data = nullptr;
    int w = 0, h = 0, stride = 0;
    bool swap = false;  // red and blue exchanged (RGBx, RGBA)
  } held_;
  std::vector<std::uint8_t> kept_;  // BGRX, stride keptW_*4, when no buffer is held
  int keptW_ = 0, keptH_ = 0;
  std::uint64_t seq_ = 0;
  int buffers_ = 0;  // buffers PipeWire gave the stream
  std::uint64_t skipped_ = 0;
  std::shared_ptr<const CursorImage> cursor_;
  int cursorX_ = 0, cursorY_ = 0;
  bool cursorVisible_ = false;
};

}  // namespace tavro::helper
