// Reading a fragmented MP4 (an empty "moov" followed by "moof"+"mdat" fragments, as the
// capture helper writes it) to find how much of it plays: a take cut off by a crash ends in
// a partial fragment, which is cut away, and its length is the media time of the fragments
// that are whole.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavro::recordings {

struct Fmp4Scan {
  std::uint64_t size = 0;         // the file's size
  std::uint64_t playableEnd = 0;  // where the last whole box (fragment) ends
  bool hasMovie = false;          // a whole "moov" was found
  int fragments = 0;              // whole fragments
  std::uint64_t videoFrames = 0;  // video samples in the whole fragments (or the movie's table)
  double duration = 0;            // seconds of media in the whole fragments (the video track's)
};

// Reads the file's box structure without changing it.
Result<Fmp4Scan> ScanFmp4(const std::string& path);

// Scans the file and cuts off whatever follows its last whole box (a partial fragment, a
// zero-filled tail), so that it ends where it plays to; the result describes the file as it
// is afterwards.
Result<Fmp4Scan> CloseOffFmp4(const std::string& path);

// The error of PrepareUpload for a file that holds no whole video frame.
inline constexpr ErrorKind kNothingPlayable{"nothing playable was recorded"};

// A video whose writer did not report it finished, made fit to upload: closed off as above
// and checked to hold at least one whole video frame (else an error of kind kNothingPlayable,
// the file left as it is now). Other errors are the file's own (it cannot be opened, read or
// cut).
Result<Fmp4Scan> PrepareUpload(const std::string& path);

}  // namespace tavro::recordings
