#include "recordings/queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "backend/client.h"
#include "backend/http.h"
#include "base/task.h"
#include "recordings/fmp4.h"

namespace tavro::recordings {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool goneForGood(const Error& err) {
  const int status = backend::StatusOf(err);
  return status == 404 || status == 410;
}

// Whether the session socket a record names lives on the record's backend: same host and
// port, ws for http and wss for https. The token goes only there, whatever a record says.
bool socketOnOrigin(const std::string& wsURL, const std::string& origin) {
  auto ws = boost::urls::parse_uri(wsURL);
  auto base = boost::urls::parse_uri(origin);
  if (!ws || !base) return false;
  const std::string_view wantScheme = base->scheme() == "https" ? "wss" : base->scheme() == "http" ? "ws" : "";
  return !wantScheme.empty() && ws->scheme() == wantScheme && ws->host() == base->host() &&
         ws->port_number() == base->port_number() && ws->port() == base->port();
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string secondsText(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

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

  void run();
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
  // The record leaves the queue for good; the file is kept.
  void ended(Record r, bool userAsked) {
    save(r);
    erase(r.SessionID);
    emitCount();
    if (ev.gone) ev.gone(r, userAsked);
  }
  void landed(const Record& r) {
    const bool keep = cfg.keepFiles && cfg.keepFiles();
    const std::string path = store->VideoPath(r);
    if (!keep && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log(fmt::format("recordings: delete {} after its upload: {}", path, std::strerror(errno)));
    }
    if (auto rm = store->Remove(r); !rm) log(rm.error().Message());
  }
};

Record Recover(Store& store, Record r, const Store::LogFunc& log) {
  const std::string path = store.VideoPath(r);
  auto scan = CloseOffFmp4(path);
  if (!scan) {
    r.state = State::failed;
    r.LastError = scan.error().Message();
  } else if (!scan->hasMovie || scan->fragments == 0) {
    r.state = State::failed;
    r.LastError = "nothing playable was recorded";
  } else {
    r.state = State::queued;
    r.Duration = scan->duration;
    r.StoppedAt = r.StartedAt + scan->duration;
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
    if (next == nullptr) {
      cv.wait(lock);
      continue;
    }
    if (next->due > SteadyClock::now()) {
      cv.wait_until(lock, next->due);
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

void Queue::Impl::attempt(Entry e) {
  Record& r = e.rec;
  const std::string path = store->VideoPath(r);
  auto settle = [&](auto&& fn) {
    std::lock_guard lock(mu);
    auto it = entries.find(r.SessionID);
    if (it != entries.end()) {
      it->second.busy = false;
      fn(it->second);
    }
  };
  if (!fileExists(path)) {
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
    settle([&](Entry& x) {
      x.due = SteadyClock::now() + wait;
      x.userAsked = false;
    });
    if (e.userAsked && ev.retryFailed) {
      Record shown = r;
      shown.LastError = "another copy of the program is working on it";
      ev.retryFailed(shown, true);
    }
    return;
  }
  auto token = cfg.tokenFor ? cfg.tokenFor(r.Origin) : std::nullopt;
  if (!token) {
    log(fmt::format("upload of session {} waits for a sign-in to {}", r.SessionID, r.Origin));
    settle([&](Entry& x) {
      x.needsToken = true;
      x.userAsked = false;
    });
    if (e.userAsked && ev.retryFailed) {
      Record shown = r;
      shown.LastError = "not signed in; it uploads after the next sign-in";
      ev.retryFailed(shown, true);
    }
    return;
  }
  auto client = backend::NewClient(r.Origin, *token);
  if (auto res = handOver(*client, r, e.userAsked); !res) {
    r.Attempts++;
    r.LastError = res.error().Message();
    if (goneForGood(res.error())) {
      r.state = State::gone;
      log(fmt::format("upload of session {}: the backend no longer has it ({}); retries end, the video stays at {}",
                      r.SessionID, r.LastError, path));
      return ended(r, e.userAsked);
    }
    save(r);
    const auto wait = cfg.backoff.after(r.Attempts);
    log(fmt::format("upload of session {} failed (attempt {}): {}; next try in {}", r.SessionID, r.Attempts,
                    r.LastError, secondsText(wait)));
    settle([&](Entry& x) {
      x.rec = r;
      x.due = SteadyClock::now() + wait;
      x.userAsked = false;
    });
    if (ev.retryFailed) ev.retryFailed(r, e.userAsked);
    return;
  }
  if (!socketOnOrigin(r.WsURL, r.Origin)) {
    log(fmt::format("MarkFinished: the session socket {} is not on the backend {}; \"finished\" not sent", r.WsURL,
                    r.Origin));
  } else if (auto f = client->MarkFinishedAt(r.WsURL, r.SessionID, r.Duration); !f) {
    log(fmt::format("MarkFinished: {}", f.error().Message()));
  }
  landed(r);
  fileLock.reset();
  log(fmt::format("upload of session {} landed after {} failed attempts", r.SessionID, r.Attempts));
  erase(r.SessionID);
  emitCount();
  if (ev.landed) ev.landed(r, e.userAsked);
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
  const auto now = SteadyClock::now();
  std::vector<Record> recovered;
  for (Record r : impl_->store->LoadAll()) {
    if (r.state == State::recording) {
      const std::string path = impl_->store->VideoPath(r);
      // A take running in another copy of the program (its lock outlives the helper's
      // re-creation of the video at a Restart) is left alone.
      auto held = TakeLock::TryLock(path);
      if (!held) continue;
      r = Recover(*impl_->store, std::move(r), impl_->log);
      if (r.state == State::queued) recovered.push_back(r);
    }
    if (r.state != State::queued) continue;
    std::lock_guard lock(impl_->mu);
    impl_->entries[r.SessionID] = Entry{.rec = r, .due = now};
  }
  for (const Record& r : recovered) {
    if (impl_->ev.recovered) impl_->ev.recovered(r);
  }
  impl_->emitCount();
  spawnTask("upload-queue", [impl = impl_] { impl->run(); });
}

void Queue::Enqueue(Record r, const Error& err) {
  r.StoppedAt = r.StoppedAt > 0 ? r.StoppedAt : wallNow();
  r.Attempts++;
  r.LastError = err.Message();
  if (goneForGood(err)) {
    r.state = State::gone;
    impl_->save(r);
    impl_->log(fmt::format("upload of session {}: the backend no longer has it ({}); the video stays at {}",
                           r.SessionID, r.LastError, impl_->store->VideoPath(r)));
    return;
  }
  r.state = State::queued;
  impl_->save(r);
  const auto wait = impl_->cfg.backoff.after(r.Attempts);
  impl_->log(fmt::format("upload of session {} queued; next try in {}", r.SessionID, secondsText(wait)));
  {
    std::lock_guard lock(impl_->mu);
    impl_->entries[r.SessionID] = Entry{.rec = r, .due = SteadyClock::now() + wait};
  }
  impl_->cv.notify_all();
  impl_->emitCount();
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
