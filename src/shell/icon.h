// The tray's icons, drawn in code: four corner crop marks around a dot on a transparent
// 32 x 32 square. Pure functions plus one PNG writer; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavro::shell {

inline constexpr int kIconSize = 32;

// Colours as 0xAARRGGBB, all fully opaque.
inline constexpr std::uint32_t kIdleMarkColor = 0xFFE9DFC9;  // light warm beige
inline constexpr std::uint32_t kIdleDotColor = 0xFFC66B47;   // terracotta
inline constexpr std::uint32_t kRecordingColor = 0xFFD6473B;  // red, marks and dot

// Pixels as 0xAARRGGBB, rows top to bottom; 0 is fully transparent.
using IconPixels = std::array<std::uint32_t, kIconSize * kIconSize>;

// Draws the crop-mark picture: an L of two 9 x 3 arms at each corner of the square from
// (4, 4) to (27, 27) in markColor, and the 49-pixel disc of radius 4 around (16, 16) in
// dotColor.
IconPixels makeCropMarkPixels(std::uint32_t markColor, std::uint32_t dotColor);

// Draws the picture and writes it as a 32 x 32 RGBA PNG at path (through a temporary file in
// the same folder, renamed into place, so a reader never sees half a file).
Result<void> makeCropMarkIcon(std::uint32_t markColor, std::uint32_t dotColor, const std::string& path);

// The owner-only folder for runtime files: $XDG_RUNTIME_DIR/Tavro when XDG_RUNTIME_DIR is an
// absolute path, else <temp>/tavro-<uid>. Created 0700 when missing; refused when it is not a
// directory owned by this user (a symbolic link or someone else's folder in /tmp).
Result<std::string> RuntimeDir();

}  // namespace tavro::shell
