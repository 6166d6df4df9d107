// The helper's side of the line protocol: it reads command lines and writes event lines.
// The program's side (EncodeCommand, DecodeLine) lives in protocol.h.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/protocol.h"

namespace tavro::ipc {

// Decodes one command line (without its line end). The type text is matched exactly; a start
// line needs "target" and "outputPath" as strings, "includeMic", "showClicks" and
// "includeSystemAudio" as booleans and "mode" as
// "display" or "window" when present (absent keys give empty or false values, an absent mode
// is taken from the target id). Fails with "ipc: decode command: ..." for anything else.
Result<Command> DecodeCommand(std::string_view line);

// The event as one line: a JSON object with "type" first, then the kind's fields in their
// declared order, and one closing LF. An UnknownEvent is written as its raw line.
Result<std::string> EncodeEvent(const Event& e);

}  // namespace tavro::ipc
