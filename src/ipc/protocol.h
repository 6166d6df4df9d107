// The capture helper's line protocol: helper commands written to its standard input and
// helper events read from its standard output, one JSON object per line.
//
// Every function here is pure and may be called from any thread. A StreamDecoder owns its
// line reader and serves one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tavro::ipc {

// Given by StreamDecoder::Next at the clean end of the stream. Test with Is(err, kEndOfStream).
inline constexpr ErrorKind kEndOfStream{"EOF"};
// The read error behind "ipc: stream read: ..." when a line does not fit in kMaxLineBytes.
inline constexpr ErrorKind kLineTooLong{"line too long"};
// Carried by every DecodeLine error: that one line is refused; the stream goes on.
inline constexpr ErrorKind kRefusedLine{"refused line"};

// The longest line the stream decoder accepts, its LF included, and the buffer it starts with.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kInitialBufferBytes = 64 * 1024;

// The capture kind of a recording.
enum class Mode { kDisplay, kWindow };
// "display" or "window".
std::string_view ModeText(Mode m);

// ---- Helper commands -------------------------------------------------------------------

struct StartCommand {
  std::string Target;      // "target": target id from the helper's listing
  bool IncludeMic = false;  // "includeMic"
  std::string OutputPath;  // "outputPath": the MP4 file to write
  ipc::Mode Mode = ipc::Mode::kDisplay;  // "mode"
  // "showClicks": a ring at the pointer for each mouse button press, where the source reports
  // them (X11). Absent: false, as for a program that predates it.
  bool ShowClicks = false;
  // "includeSystemAudio": what the computer plays, mixed with the microphone. Written only
  // when true, so that the line is as before without it; a helper that does not know the
  // key ignores it.
  bool IncludeSystemAudio = false;
  std::string_view commandType() const { return "start"; }
};
struct StopCommand {
  std::string_view commandType() const { return "stop"; }
};
struct PauseCommand {
  std::string_view commandType() const { return "pause"; }
};
struct ResumeCommand {
  std::string_view commandType() const { return "resume"; }
};
struct RestartCommand {
  std::string_view commandType() const { return "restart"; }
};
struct ScreenshotCommand {
  std::string_view commandType() const { return "screenshot"; }
};
struct DiscardCommand {
  std::string_view commandType() const { return "discard"; }
};

using Command = std::variant<StartCommand, StopCommand, PauseCommand, ResumeCommand,
                             RestartCommand, ScreenshotCommand, DiscardCommand>;

std::string_view commandType(const Command& c);

// The command as one line: a JSON object with its keys in ascending byte order ("type"
// among them) and one closing LF.
Result<std::string> EncodeCommand(const Command& c);

// ---- Helper events ---------------------------------------------------------------------

struct StatusEvent {
  std::string Phase;  // "phase"
  void eventMarker() const {}
};
struct ElapsedEvent {
  double Seconds = 0;  // "seconds"
  void eventMarker() const {}
};
struct MicLevelEvent {
  double Value = 0;  // "value", 0.0 to 1.0
  void eventMarker() const {}
};
// The room the recording still has: the least of the free space of the output folder's
// filesystem for an unprivileged writer, the user's disk quota and the file-size limit.
struct SpaceEvent {
  double Bytes = 0;  // "bytes"
  void eventMarker() const {}
};
struct FinishedEvent {
  std::string VideoPath;  // "videoPath"
  void eventMarker() const {}
};
struct ErrorEvent {
  std::string Message;  // "message"
  void eventMarker() const {}
};
struct ScreenshotDataEvent {
  double Timestamp = 0;     // "timestamp", in the helper's time base
  std::string ImageBase64;  // "imageBase64"
  void eventMarker() const {}
};
// A line whose type is none of the above. Owns a copy of the whole line.
struct UnknownEvent {
  std::string RawType;  // the line's type text, empty when it has none
  std::string Raw;      // the line as read, without its line end
  void eventMarker() const {}
};

using Event = std::variant<StatusEvent, ElapsedEvent, MicLevelEvent, FinishedEvent, ErrorEvent,
                           ScreenshotDataEvent, UnknownEvent, SpaceEvent>;

// Decodes one line (given without its line end). Known types are matched exactly and
// case-sensitively; unknown keys are ignored, missing ones leave zero values, a known key of
// the wrong JSON type fails with that kind's message. A number beyond a double's range
// (1e999) is data like any other under a key the event does not read, and fails the line
// like a wrong type under one it reads. Every error carries kRefusedLine.
Result<Event> DecodeLine(std::string_view line);

// Cuts a byte stream into lines (LF ends a line, one CR before it is dropped, the last line
// counts without LF), skips blank lines and decodes the others. The reader must outlive the
// decoder. One thread at a time.
class StreamDecoder {
 public:
  explicit StreamDecoder(Reader& r);
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  ~StreamDecoder();

  // The next event; kEndOfStream at the clean end; "ipc: stream read: ..." after a failed
  // read or an over-long line, and again on every later call; a decode error as DecodeLine
  // gives it (the decoder stays usable).
  Result<Event> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

StreamDecoder NewStreamDecoder(Reader& r);

}  // namespace tavro::ipc
