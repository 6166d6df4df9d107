#include "recordings/queue.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "backend/client.h"
#include "backend/http.h"
#include "base/task.h"
#include "recordings/files.h"
#include "recordings/fmp4.h"

namespace tavro::recordings {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool fileExists(const std::string& path) { return files::Exists(path).value_or(false); }

// What a failed hand-over means for the next try.
enum class Verdict {
  retry,   // try again after the next wait (a storage refusal included: the next try gets a new URL)
  gone,    // the backend says the session is gone: no further try
  signIn,  // the backend refused the token: the next sign-in tries again
};

Verdict verdictOf(const Error& err) {
  if (Is(err, backend::kStorageAnswer)) return Verdict::retry;
  const int status = backend::StatusOf(err);
  if (status == 404 || status == 410) return Verdict::gone;
  if (status == 401) return Verdict::signIn;
  return Verdict::retry;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string secondsText(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

bool SessionGone(const Error& err) { return verdictOf(err) == Verdict::gone; }

struct Entry {
  Record rec;
  SteadyClock::time_point due;
  bool userAsked = false;
  bool needsToken = false;  // waits for Wake
  bool busy = false;        // the worker is trying it now
};

struct Queue::Impl {
  std::shared_ptr<Store> store;
  QueueConfig cfg;
  QueueEvents ev;
  Store::LogFunc log;

  mutable std::mutex mu;  // guards entries, stopping, started
  std::condition_variable cv;
  std::map<std::string, Entry> entries;  // queued recordings by session id
  bool stopping = false;
  bool started = false;
  // Record files that could not be read for a passing reason, read again at rereadDue.
  std::vector<std::string> reread;
  int rereads = 0;
  SteadyClock::time_point rereadDue;

  void run();
  // Takes in records read from the folder (at Start and when re-read).
  void admit(std::vector<Record> records);
  void scheduleReread(std::vector<std::string> names);
  // Cuts the video after its last whole fragment; false when the record has ended.
  bool prepare(Record& r, bool userAsked);
  // A failed try: the record waits for its next one (or has ended).
  void failedTry(Record r, const Error& err, bool userAsked);
  void attempt(Entry e);
  Result<void> handOver(backend::Client& client, const Record& r, bool userAsked);
  void save(const Record& r) {
    if (auto s = store->Save(r); !s) log(fmt::format("recordings: {}", s.error().Message()));
  }
  void emitCount() {
    int n = 0;
    {
      std::lock_guard lock(mu);
      n = static_cast<int>(entries.size());
    }
    if (ev.count) ev.count(n);
  }
  void erase(const std::string& id) {
    std::lock_guard lock(mu);
    entries.erase(id);
  }
  // The worker is done with this try and the record waits on: its entry takes the record as
  // it is now and forgets the user's ask; fn says when it is tried next.
  template <class F>
  void settle(const Record& r, F&& fn) {
    std::lock_guard lock(mu);
    auto it = entries.find(r.SessionID);
    if (it == entries.end()) return;
    it->second.busy = false;
    it->second.rec = r;
    it->second.userAsked = false;
    fn(it->second);
  }
  // Nothing is owed for the record any more: it leaves the queue and its file goes.
  void drop(const Record& r) {
    if (auto rm = store->Remove(r); !rm) log(rm.error().Message());
    erase(r.SessionID);
    emitCount();
  }
  // The record leaves the queue for good; the file is kept.
  void ended(Record r, bool userAsked) {
    save(r);
    erase(r.SessionID);
    emitCount();
    if (ev.gone) ev.gone(r, userAsked);
  }
  // The video is confirmed: the file goes unless kept by preference.
  void uploaded(const Record& r) {
    const bool keep = cfg.keepFiles && cfg.keepFiles();
    const std::string path = store->VideoPath(r);
    if (!keep) {
      if (auto rm = files::RemoveIfThere(path); !rm) {
        log(fmt::format("recordings: delete {} after its upload: {}", path, rm.error().Message()));
      }
    }
  }
  void landed(const Record& r) {
    uploaded(r);
    if (auto rm = store->Remove(r); !rm) log(rm.error().Message());
  }
  // Makes the video durable before its record says it is queued.
  void syncVideo(const Record& r) {
    if (r.Uploaded) return;
    if (auto s = store->SyncVideo(r); !s) log(s.error().Message());
  }
};

Record Recover(Store& store, Record r, const Store::LogFunc& log) {
  const std::string path = store.VideoPath(r);
  auto scan = PrepareUpload(path);
  if (!scan) {
    r.state = State::failed;
    r.LastError = scan.error().Message();
  } else {
    r.state = State::queued;
    r.Duration = scan->duration;
    r.StoppedAt = r.StartedAt + scan->duration;
    if (auto s = store.SyncVideo(r); !s) log(s.error().Message());
  }
  if (auto s = store.Save(r); !s) log(fmt::format("recordings: {}", s.error().Message()));
  if (r.state == State::queued) {
    log(fmt::format("recordings: recovered session {} from {} ({:g} s, {} fragments, {} bytes)", r.SessionID, path,
                    r.Duration, scan->fragments, scan->size));
  } else {
    log(fmt::format("recordings: session {} cannot be recovered: {}; its file stays at {}", r.SessionID, r.LastError,
                    path));
  }
  return r;
}

void Queue::Impl::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    Entry* next = nullptr;
    for (auto& [id, e] : entries) {
      if (e.needsToken || e.busy) continue;
      if (next == nullptr || e.due < next->due) next = &e;
    }
    if (!reread.empty() && rereadDue <= SteadyClock::now()) {
      std::vector<std::string> names = std::exchange(reread, {});
      lock.unlock();
      std::vector<std::string> later;
      admit(store->Load(names, &later));
      scheduleReread(std::move(later));
      lock.lock();
      continue;
    }
    std::optional<SteadyClock::time_point> wake;
    if (next != nullptr) wake = next->due;
    if (!reread.empty() && (!wake || rereadDue < *wake)) wake = rereadDue;
    if (!wake) {
      cv.wait(lock);
      continue;
    }
    if (next == nullptr || next->due > SteadyClock::now()) {
      cv.wait_until(lock, *wake);
      continue;
    }
    next->busy = true;
    Entry e = *next;
    lock.unlock();
    attempt(std::move(e));
    lock.lock();
  }
}

Result<void> Queue::Impl::handOver(backend::Client& client, const Record& r, bool userAsked) {
  auto up = client.RequestUploadURL(r.SessionID);
  if (!up) return Wrap("request upload url: {}", up.error());
  std::vector<backend::UploadOption> opts = cfg.uploadOptions;
  if (userAsked && cfg.progress) opts.push_back(backend::WithProgress(cfg.progress));
  if (auto u = backend::UploadVideo(up->URL, store->VideoPath(r), opts); !u) return Wrap("upload video: {}", u.error());
  if (auto c = client.ConfirmVideoUploaded(r.SessionID, up->Key); !c) return Wrap("confirm upload: {}", c.error());
  return Ok();
}

bool Queue::Impl::prepare(Record& r, bool userAsked) {
  auto scan = PrepareUpload(store->VideoPath(r));
  if (scan) return true;
  if (!Is(scan.error(), kNothingPlayable)) {
    failedTry(r, Wrap("prepare video: {}", scan.error()), userAsked);
    return false;
  }
  r.state = State::failed;
  r.LastError = scan.error().Message();
  log(fmt::format("upload of session {}: {}; it is not uploaded, the video stays at {}", r.SessionID, r.LastError,
                  store->VideoPath(r)));
  ended(r, userAsked);
  return false;
}

void Queue::Impl::failedTry(Record r, const Error& err, bool userAsked) {
  r.Attempts++;
  r.LastError = err.Message();
  const std::string path = store->VideoPath(r);
  switch (verdictOf(err)) {
    case Verdict::gone:
      if (r.Uploaded) {
        log(fmt::format("MarkFinished: session {} is gone ({}); \"finished\" is not sent", r.SessionID, r.LastError));
        return drop(r);
      }
      r.state = State::gone;
      log(fmt::format("upload of session {}: the backend no longer has it ({}); retries end, the video stays at {}",
                      r.SessionID, r.LastError, path));
      return ended(r, userAsked);
    case Verdict::signIn:
      save(r);
      log(fmt::format("upload of session {}: the backend refused the sign-in ({}); it is tried again at the next sign-in",
                      r.SessionID, r.LastError));
      settle(r, [](Entry& x) { x.needsToken = true; });
      if (ev.retryFailed) {
        Record shown = r;
        shown.LastError = "the sign-in has expired; it uploads after the next sign-in";
        ev.retryFailed(shown, userAsked);
      }
      return;
    case Verdict::retry:
      break;
  }
  save(r);
  const auto wait = cfg.backoff.after(r.Attempts);
  log(fmt::format("{} of session {} failed (attempt {}): {}; next try in {}", r.Uploaded ? "\"finished\"" : "upload",
                  r.SessionID, r.Attempts, r.LastError, secondsText(wait)));
  settle(r, [&](Entry& x) { x.due = SteadyClock::now() + wait; });
  if (ev.retryFailed) ev.retryFailed(r, userAsked);
}

void Queue::Impl::attempt(Entry e) {
  Record& r = e.rec;
  const std::string path = store->VideoPath(r);
  if (!r.Uploaded && !fileExists(path)) {
    r.state = State::failed;
    r.LastError = fmt::format("the video file {} is missing", path);
    log(fmt::format("upload of session {}: {}; it is no longer retried", r.SessionID, r.LastError));
    return ended(r, e.userAsked);
  }
  auto fileLock = TakeLock::TryLock(path);
  if (!fileLock) {
    const auto wait = cfg.backoff.after(std::max(1, r.Attempts));
    log(fmt::format("upload of session {}: its video is in use by another copy of the program; next try in {}",
                    r.SessionID, secondsText(wait)));
    settle(r, [&](Entry& x) { x.due = SteadyClock::now() + wait; });
    if (e.userAsked && ev.retryFailed) {
      Record shown = r;
      shown.LastError = "another copy of the program is working on it";
      ev.retryFailed(shown, true);
    }
    return;
  }
  // Whatever the take's end, the file goes up only up to its last whole fragment, and only
  // with a frame in it.
  if (!r.Uploaded && !prepare(r, e.userAsked)) return;
  auto token = cfg.tokenFor ? cfg.tokenFor(r.Origin) : std::nullopt;
  if (!token) {
    log(fmt::format("upload of session {} waits for a sign-in to {}", r.SessionID, r.Origin));
    settle(r, [](Entry& x) { x.needsToken = true; });
    if (e.userAsked && ev.retryFailed) {
      Record shown = r;
      shown.LastError = "not signed in; it uploads after the next sign-in";
      ev.retryFailed(shown, true);
    }
    return;
  }
  auto client = backend::NewClient(r.Origin, *token);
  const bool uploadedNow = !r.Uploaded;
  if (uploadedNow) {
    if (auto res = handOver(*client, r, e.userAsked); !res) return failedTry(r, res.error(), e.userAsked);
    // Recorded before the file goes: a run that ends now still owes only "finished".
    r.Uploaded = true;
    save(r);
    uploaded(r);
    fileLock.reset();
    log(fmt::format("upload of session {} landed after {} failed attempts", r.SessionID, r.Attempts));
  }
  // The token goes only to a socket on the record's own backend, whatever the record says;
  // the check's text names the socket without its path and query (they may hold a ticket).
  if (auto onOrigin = backend::CheckSocketOrigin(r.WsURL, r.Origin); !onOrigin) {
    log(fmt::format("MarkFinished: {}; \"finished\" not sent", onOrigin.error().Message()));
  } else if (auto f = client->MarkFinishedAt(r.WsURL, r.SessionID, r.Duration); !f) {
    // The video is there; "finished" is kept in the record and sent on the next try.
    failedTry(r, Wrap("MarkFinished: {}", f.error()), e.userAsked);
    if (uploadedNow && ev.landed) ev.landed(r, e.userAsked);
    return;
  }
  drop(r);
  if (uploadedNow && ev.landed) ev.landed(r, e.userAsked);
}

void Queue::Impl::scheduleReread(std::vector<std::string> names) {
  {
    std::lock_guard lock(mu);
    if (names.empty()) {
      rereads = 0;
      return;
    }
    rereadDue = SteadyClock::now() + cfg.backoff.after(++rereads);
    for (auto& n : names) reread.push_back(std::move(n));
  }
  cv.notify_all();
}

void Queue::Impl::admit(std::vector<Record> records) {
  const auto now = SteadyClock::now();
  std::vector<Record> recovered, unplayable;
  for (Record r : records) {
    {
      std::lock_guard lock(mu);
      if (entries.contains(r.SessionID)) continue;
    }
    if (r.state == State::recording) {
      const std::string path = store->VideoPath(r);
      // A take running in another copy of the program (its lock outlives the helper's
      // re-creation of the video at a Restart) is left alone.
      auto held = TakeLock::TryLock(path);
      if (!held) continue;
      r = Recover(*store, std::move(r), log);
      if (r.state == State::queued) recovered.push_back(r);
      if (r.state == State::failed) unplayable.push_back(r);
    }
    if (r.state != State::queued) continue;
    std::lock_guard lock(mu);
    entries[r.SessionID] = Entry{.rec = r, .due = now};
  }
  cv.notify_all();
  for (const Record& r : recovered) {
    if (ev.recovered) ev.recovered(r);
  }
  for (const Record& r : unplayable) {
    if (ev.gone) ev.gone(r, false);  // the user learns why it will not arrive
  }
  emitCount();
}

Queue::Queue(std::shared_ptr<Store> store, QueueConfig cfg, QueueEvents events, Store::LogFunc log)
    : impl_(std::make_shared<Impl>()) {
  impl_->store = std::move(store);
  impl_->cfg = std::move(cfg);
  impl_->ev = std::move(events);
  impl_->log = log ? std::move(log) : [](const std::string&) {};
}

Queue::~Queue() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
}

Store& Queue::store() { return *impl_->store; }

void Queue::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return;
    impl_->started = true;
  }
  std::vector<std::string> later;
  impl_->admit(impl_->store->LoadAll(&later));
  impl_->scheduleReread(std::move(later));
  spawnTask("upload-queue", [impl = impl_] { impl->run(); });
}

void Queue::Enqueue(Record r, const Error& err) {
  r.StoppedAt = r.StoppedAt > 0 ? r.StoppedAt : wallNow();
  r.Attempts++;
  r.LastError = err.Message();
  const Verdict v = verdictOf(err);
  if (v == Verdict::gone && !r.Uploaded) {
    r.state = State::gone;
    impl_->save(r);
    impl_->log(fmt::format("upload of session {}: the backend no longer has it ({}); the video stays at {}",
                           r.SessionID, r.LastError, impl_->store->VideoPath(r)));
    return;
  }
  if (v == Verdict::gone) {
    impl_->log(fmt::format("MarkFinished: session {} is gone ({}); \"finished\" is not sent", r.SessionID, r.LastError));
    if (auto rm = impl_->store->Remove(r); !rm) impl_->log(rm.error().Message());
    return;
  }
  r.state = State::queued;
  impl_->syncVideo(r);
  impl_->save(r);
  const auto wait = impl_->cfg.backoff.after(r.Attempts);
  if (v == Verdict::signIn) {
    impl_->log(fmt::format("upload of session {} queued; it is tried again at the next sign-in", r.SessionID));
  } else {
    impl_->log(fmt::format("{} of session {} queued; next try in {}", r.Uploaded ? "\"finished\"" : "upload",
                           r.SessionID, secondsText(wait)));
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->entries[r.SessionID] =
        Entry{.rec = r, .due = SteadyClock::now() + wait, .needsToken = v == Verdict::signIn};
  }
  impl_->cv.notify_all();
  impl_->emitCount();
}

void Queue::FinishLater(Record r, const Error& err) {
  r.Uploaded = true;
  Enqueue(r, err);  // saved before the file goes
  impl_->uploaded(r);
}

void Queue::Landed(const Record& r) { impl_->landed(r); }

bool Queue::RetryNow() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->entries.empty()) return false;
    const auto now = SteadyClock::now();
    for (auto& [id, e] : impl_->entries) {
      if (e.busy) continue;
      e.due = now;
      e.userAsked = true;
      e.needsToken = false;
    }
  }
  impl_->log("uploads: retry asked for");
  impl_->cv.notify_all();
  return true;
}

void Queue::Wake() {
  {
    std::lock_guard lock(impl_->mu);
    const auto now = SteadyClock::now();
    for (auto& [id, e] : impl_->entries) {
      if (!e.needsToken) continue;
      e.needsToken = false;
      e.due = now;
    }
  }
  impl_->cv.notify_all();
}

int Queue::Waiting() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->entries.size());
}

}  // namespace tavro::recordings
