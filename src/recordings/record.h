// One recording's hand-over record: what is needed to upload its video to its backend session
// later, from another run of the program. It never holds a credential: the token is looked up
// for the record's backend origin when an upload is tried.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::recordings {

enum class State {
  recording,  // the take is running (or the program died during it)
  queued,     // stopped; its upload has not landed yet
  gone,       // the backend said the session is gone for good (404/410); the file is kept
  failed,     // nothing left to upload (the file is missing or holds no video); kept as said
};

std::string_view StateName(State s);

struct Record {
  std::string SessionID;
  std::string Origin;  // the backend base URL the session belongs to
  std::string WsURL;   // the session's event socket, for the closing "finished" event
  std::string File;    // the video's file name in the recordings folder (no folder part)
  State state = State::recording;
  double StartedAt = 0;  // wall-clock seconds since the Unix epoch
  double StoppedAt = 0;  // 0 while recording
  double Duration = 0;   // seconds
  int Attempts = 0;      // failed upload attempts so far
  std::string LastError;
  // The video landed and the backend confirmed it; only the closing "finished" is still to be
  // sent (the file may be gone).
  bool Uploaded = false;
};

// The error of Decode for a record written by a newer version of the program.
inline constexpr ErrorKind kNewerRecord{"written by a newer version"};

// The record's file content: a JSON object, two-space indent, trailing line feed.
Result<std::string> Encode(const Record& r);
// Reads a record; a known key of the wrong type, an unknown state, an unsafe session id or a
// file name that is not a plain "tavro-….mp4" name are errors, and a version above this
// program's is an error of kind kNewerRecord.
Result<Record> Decode(std::string_view text);

// Whether name is a recording file name this program writes: "tavro-<safe part>.mp4", with
// no folder part.
bool IsVideoName(std::string_view name);

}  // namespace tavro::recordings
