// The hand-over queue: recordings whose upload has not landed yet, retried in the background
// until their backend takes them, recovered after a crash at start-up.
//
// A stop tries the first hand-over itself; when it fails the recording comes here (Enqueue)
// and is retried after growing waits (Backoff), at every start of the program (Start) and at
// once when the user asks (RetryNow). A retry does what a stop does, in the same order:
// upload URL, PUT, confirmation, then "finished" with the recording's length on the session's
// socket. Every retry first cuts the video after its last whole fragment and gives up on one
// that holds no whole video frame (the record says so, the file stays). The token is the one
// of the record's backend origin at the time of the retry; with none, or when the backend
// refuses it (401), the record waits for Wake (the next sign-in). The backend's own 404 or
// 410 ends the retries and keeps the file; the storage's refusal of the PUT does not (the
// next try gets a new upload URL). After a confirmed upload the file is deleted unless kept
// by preference; a "finished" that could not be sent stays in the record for the next try.
//
// Thread contract: internally locked (`mu` in the implementation guards the entries and the
// worker's flags); one worker task runs the attempts one at a time, outside the lock. Events
// are called on the worker task (or on the caller's thread for Enqueue and Start).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/upload.h"
#include "base/error.h"
#include "recordings/disk.h"
#include "recordings/record.h"
#include "recordings/store.h"

namespace tavro::recordings {

struct QueueConfig {
  // The access token for a backend origin now; none while signed out of it.
  std::function<std::optional<std::string>(const std::string& origin)> tokenFor;
  // Whether files are kept after a confirmed upload (read at each upload).
  std::function<bool()> keepFiles;
  // Options of every queued upload (tests shorten the waits between send attempts).
  std::vector<backend::UploadOption> uploadOptions;
  // The progress call-back of an upload the user asked for.
  std::function<void(std::int64_t sent, std::int64_t total)> progress;
  Backoff backoff;
};

struct QueueEvents {
  // The upload landed and "finished" went out.
  std::function<void(const Record&, bool userAsked)> landed;
  // The backend refused the session for good, or there is nothing left to upload (also for
  // a take found at Start that holds nothing playable).
  std::function<void(const Record&, bool userAsked)> gone;
  // A retry failed; the record stays queued.
  std::function<void(const Record&, bool userAsked)> retryFailed;
  // A take that never finished was closed off and queued (at Start).
  std::function<void(const Record&)> recovered;
  // The number of recordings waiting to upload changed.
  std::function<void(int waiting)> count;
};

class Queue {
 public:
  Queue(std::shared_ptr<Store> store, QueueConfig cfg, QueueEvents events, Store::LogFunc log);
  // Ends the worker (it finishes the attempt in progress on its own).
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Store& store();

  // Loads the records, recovers takes that never finished (skipping any another running copy
  // holds), makes every queued recording due now and starts the worker. Once.
  void Start();
  // A stop whose hand-over failed with err: the record is stored as queued (or gone, for 404
  // and 410) and, when queued, retried after the first wait.
  void Enqueue(Record r, const Error& err);
  // A stop whose hand-over landed: the record goes, and the file unless kept.
  void Landed(const Record& r);
  // A stop whose upload landed but whose "finished" could not be sent (err): the file goes
  // unless kept, and "finished" is sent from here after the first wait.
  void FinishLater(Record r, const Error& err);
  // Every waiting recording is tried now, with progress; false when none waits.
  bool RetryNow();
  // Recordings that wait for a token are tried now (after a sign-in).
  void Wake();
  int Waiting() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether err is the backend's own answer that the session is gone (404 or 410 from its API,
// not from the storage the video is PUT to).
bool SessionGone(const Error& err);

// How a take that never finished is closed off: its file cut after the last whole fragment,
// its length read from the file, its state queued (or failed when no video is in it).
Record Recover(Store& store, Record r, const Store::LogFunc& log);

}  // namespace tavro::recordings
