// What a recording records, as the program and the capture helper name it: a typed target
// with one parse and one format of its id, and the helper's target listing (the document of
// "CaptureHelper list-targets") with its one encoding and decoding.
//
// Ids: "main" (the default display: the primary monitor, else the first), "display-N" (the
// N-th monitor of the listing), "window-N" (an X window), and on the portal path
// "portal-screen" and "window-portal" (the desktop's own dialog picks).
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/protocol.h"

namespace tavro::ipc {

enum class TargetKind { kMain, kDisplay, kWindow, kPortalScreen, kPortalWindow };

// A rectangle in device pixels of the screen.
struct Place {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool operator==(const Place&) const = default;
};

struct Target {
  TargetKind Kind = TargetKind::kMain;
  // kDisplay: the monitor's index in the listing; kWindow: the window's X id. 0 otherwise.
  std::uint32_t Number = 0;
  // Room for a part of a display: recorded alone when set. Not part of any id yet, and no
  // frame source records one yet.
  std::optional<Place> Area{};
  bool operator==(const Target&) const = default;
};

// The target an id names; an error ("capture: unknown target \"…\"") for anything else.
// A window number may be decimal or 0x-hexadecimal, above 0 and within 32 bits.
Result<Target> ParseTarget(std::string_view id);
// The target's id: ParseTarget(FormatTarget(t)) gives t back (its Area aside).
std::string FormatTarget(const Target& t);
// A window share records a window; everything else a display.
Mode TargetMode(const Target& t);

// ---- The target listing ------------------------------------------------------------------

struct ListedTarget {
  std::string Id;  // as the helper gave it (a newer helper may list kinds this program does not know)
  std::string Label;
  // A display's place on the screen, where the program puts its countdown and capsule while
  // it is recorded; none for windows, and for a display whose place is not known.
  std::optional<Place> Where;
  bool operator==(const ListedTarget&) const = default;
};

struct TargetListing {
  std::vector<ListedTarget> Displays;
  std::vector<ListedTarget> Windows;
  bool operator==(const TargetListing&) const = default;
};

// The listing as one JSON document (no line end): {"displays":[{"id","label","x","y",
// "width","height"}],"windows":[{"id","label"}]}.
Result<std::string> EncodeTargetListing(const TargetListing& l);
// The helper's listing: exactly one JSON object (surrounding white space allowed). Invalid
// UTF-8 reads as U+FFFD, so one bad label does not cost the whole listing; a null entry is
// an empty one; a place is taken only when all four numbers are integers within range and
// the size is positive. Every failure of the JSON library is an error value.
Result<TargetListing> DecodeTargetListing(std::string_view text);

}  // namespace tavro::ipc
