// How much more the recording may write: what the helper itself sees of the output folder's
// filesystem (free space for an unprivileged writer), the user's disk quota there and the
// process's file-size limit. The program warns on it before a write fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::helper {

// The least of the three for the file at outputPath (which may not exist yet: its size
// counts as 0); nullopt when not even the filesystem's free space can be read.
std::optional<std::uint64_t> RecordingRoom(const std::string& outputPath);

}  // namespace tavro::helper
