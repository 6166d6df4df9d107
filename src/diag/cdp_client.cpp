#include "diag/cdp_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/task.h"
#include "diag/devtools_json.h"

namespace tavro::diag {
namespace {
using nlohmann::json;

// The pipe is read in pieces of at most this size, so that a message over the cap is
// dropped without ever being held whole.
constexpr std::size_t kReadChunkBytes = 1024 * 1024;
// How much of a dropped message's start is kept to find a reply's id.
constexpr std::size_t kDroppedHeadBytes = 64;
// At most one decode-error line per this period; the others are counted into the next.
constexpr std::chrono::seconds kDecodeLogEvery{10};

// The id of a reply from the start of its text, as the browser writes it: {"id":N,...
std::optional<std::int64_t> leadingID(std::string_view head) {
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  };
  const auto take = [&](std::string_view what) {
    skipSpace();
    if (head.substr(i, what.size()) != what) return false;
    i += what.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  skipSpace();
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(head.data() + i, head.data() + head.size(), id);
  if (ec != std::errc() || end == head.data() + head.size()) return std::nullopt;  // may go on
  return id;
}

// What a reply slot carries: the raw result text or an error. fromFailAll marks a failure
// that came from losing the connection rather than from the browser's reply.
struct Reply {
  std::string raw;
  std::optional<Error> err;
  bool fromFailAll = false;
};

// A reply slot with room for exactly one Reply; its value is guarded by Impl::waitMu.
struct Slot {
  std::optional<Reply> value;
};

// An incoming frame after decoding. Throws on a frame of the wrong shape; the texts of these
// errors never quote the frame (it may hold a page's secrets).
struct Frame {
  std::optional<std::int64_t> id;
  std::string method;
  std::string sessionID;
  json params;
  std::string result;  // raw JSON text, empty when absent
  std::optional<std::pair<std::int64_t, std::string>> error;
};

Frame decodeFrame(const std::string& text) {
  json j = ParseDevToolsJSON(text);  // throws parse_error
  if (!j.is_object()) throw std::runtime_error("frame is not a JSON object");
  Frame f;
  auto member = [&](const char* key) -> const json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const json* id = member("id")) {
    if (!id->is_number_integer()) throw std::runtime_error("\"id\" is not an integer");
    f.id = id->get<std::int64_t>();
  }
  if (const json* m = member("method")) {
    if (!m->is_string()) throw std::runtime_error("\"method\" is not a string");
    f.method = m->get<std::string>();
  }
  if (const json* s = member("sessionId")) {
    if (!s->is_string()) throw std::runtime_error("\"sessionId\" is not a string");
    f.sessionID = s->get<std::string>();
  }
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("\"params\" is not an object");
    f.params = std::move(*it);
  }
  auto rit = j.find("result");
  if (rit != j.end()) f.result = rit->dump(-1, ' ', false, json::error_handler_t::replace);
  if (const json* e = member("error")) {
    if (!e->is_object()) throw std::runtime_error("\"error\" is not an object");
    std::int64_t code = 0;
    std::string message;
    auto c = e->find("code");
    if (c != e->end() && !c->is_null()) {
      if (!c->is_number_integer()) throw std::runtime_error("\"error.code\" is not an integer");
      code = c->get<std::int64_t>();
    }
    auto m = e->find("message");
    if (m != e->end() && !m->is_null()) {
      if (!m->is_string()) throw std::runtime_error("\"error.message\" is not a string");
      message = m->get<std::string>();
    }
    f.error.emplace(code, std::move(message));
  }
  return f;
}

}  // namespace

// The connection state shared by the client and its read task.
struct CDPClient::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<DevToolsPipe> pipe;  // its descriptors are closed only with the last owner
  PipeWaker wake;                      // woken by Close: ends the read and any write
  std::string sessionID;   // owner only, before the read task starts
  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;  // owner only, before Connect
  EventCallback onEvent;   // read task only once connected
  std::atomic<std::uint64_t> droppedMessages{0};    // counted by the read task, read by any
  std::atomic<std::uint64_t> undecodedMessages{0};  // counted by the read task, read by any
  // Read task only: the throttle of the decode-error line.
  std::optional<std::chrono::steady_clock::time_point> lastDecodeLog;
  std::uint64_t decodeErrorsUnlogged = 0;

  std::mutex mu;  // guards nextID and pending (the read task takes it too)
  std::int64_t nextID = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<Slot>> pending;

  // Guards connected and is held across every write, so at most one is in progress. Never
  // taken by the read task.
  std::mutex writeMu;
  bool connected = false;  // the pipe is usable for writes

  std::once_flag closeOnce;
  std::atomic<bool> closed{false};

  std::mutex waitMu;  // guards closeSignaled and the value of every Slot
  std::condition_variable waitCv;
  bool closeSignaled = false;

  void deliver(const std::shared_ptr<Slot>& slot, Reply r) {
    {
      std::lock_guard lock(waitMu);
      if (!slot->value) slot->value = std::move(r);
    }
    waitCv.notify_all();
  }

  void failAll(const Error& err) {
    std::unordered_map<std::int64_t, std::shared_ptr<Slot>> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) deliver(slot, Reply{{}, err, true});
  }

  std::shared_ptr<Slot> takeSlot(std::int64_t id) {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;  // nobody waits, or already answered
    std::shared_ptr<Slot> slot = std::move(it->second);
    pending.erase(it);
    return slot;
  }

  // Writes the whole message and its NUL; Close ends a write the browser does not take in.
  std::optional<Error> writeMessage(std::string_view text) {
    for (const std::string_view piece : {text, std::string_view("\0", 1)}) {
      Result<PipeIO> r = WritePipe(pipe->toBrowser.get(), piece, &wake, std::nullopt);
      if (!r) return r.error();
      if (r->woken) return Error("client closed during the write");
    }
    return std::nullopt;
  }

  // The read task: splits the pipe's bytes into messages until the pipe ends or Close.
  void run() {
    std::string current;      // the message being read
    bool dropping = false;    // it is over the cap
    std::string droppedHead;  // the start of the message being dropped
    auto take = [&](std::string_view data) {
      while (!data.empty()) {
        const std::size_t nul = data.find('\0');
        const std::string_view piece = data.substr(0, nul);
        if (!dropping) {
          current.append(piece);
          if (current.size() > maxMessageBytes) {
            dropping = true;
            droppedHead = current.substr(0, kDroppedHeadBytes);
            current.clear();
            current.shrink_to_fit();
          }
        }
        if (nul == std::string_view::npos) return;
        if (dropping) {
          dropping = false;
          dropMessage(droppedHead);
        } else {
          handleMessage(current);
        }
        current.clear();
        data.remove_prefix(nul + 1);
      }
    };
    take(pipe->pending);
    pipe->pending.clear();
    Error readErr("EOF");
    std::string chunk(kReadChunkBytes, '\0');
    for (;;) {
      Result<PipeIO> r = ReadPipe(pipe->fromBrowser.get(), {chunk.data(), chunk.size()}, &wake, std::nullopt);
      if (!r) {
        readErr = r.error();
        break;
      }
      if (r->woken) {
        readErr = Error("client closed");
        break;
      }
      if (r->ended) break;  // EOF: the browser has gone
      take(std::string_view(chunk.data(), r->bytes));
    }
    if (!closed.load()) StdLogf("diag: CDP read error: {}", readErr);
    failAll(Wrap("diag: CDP connection closed: {}", readErr));
  }

  // A message over the cap is counted and skipped; the connection goes on. When it was a
  // reply, its command fails rather than waiting for ever.
  void dropMessage(const std::string& head) {
    droppedMessages.fetch_add(1);
    StdLogf("diag: CDP message over {} bytes dropped", maxMessageBytes);
    const std::optional<std::int64_t> id = leadingID(head);
    if (!id) return;
    if (auto slot = takeSlot(*id)) {
      deliver(slot, Reply{{}, Errorf("diag: CDP reply id={} dropped: over {} bytes", *id, maxMessageBytes)});
    }
  }

  // One line per kDecodeLogEvery at most, naming what was wrong but never the text.
  void decodeFailed(const std::string& reason) {
    undecodedMessages.fetch_add(1);
    const auto now = std::chrono::steady_clock::now();
    if (lastDecodeLog && now - *lastDecodeLog < kDecodeLogEvery) {
      ++decodeErrorsUnlogged;
      return;
    }
    if (decodeErrorsUnlogged > 0) {
      StdLogf("diag: CDP frame decode error: {} ({} more since the last report)", reason, decodeErrorsUnlogged);
    } else {
      StdLogf("diag: CDP frame decode error: {}", reason);
    }
    lastDecodeLog = now;
    decodeErrorsUnlogged = 0;
  }

  void handleMessage(const std::string& text) {
    Frame f;
    try {
      f = decodeFrame(text);
    } catch (const json::parse_error& e) {
      // Only the position: the reader's own text quotes the frame.
      decodeFailed(e.byte > 0 ? fmt::format("not JSON (at byte {} of {})", e.byte, text.size())
                              : fmt::format("not JSON ({} bytes)", text.size()));
      return;
    } catch (const std::exception& e) {
      decodeFailed(e.what());
      return;
    }
    if (f.id) {
      // Replies carry the session of their command; one without any is an error answer to
      // a command the browser could not route.
      if (!f.sessionID.empty() && f.sessionID != sessionID) return;
      std::shared_ptr<Slot> slot = takeSlot(*f.id);
      if (!slot) return;
      Reply r;
      if (f.error) {
        r.err = Errorf("diag: CDP remote error {}: {}", f.error->first, f.error->second);
      } else {
        r.raw = std::move(f.result);
      }
      deliver(slot, std::move(r));
      return;
    }
    if (f.sessionID.empty() && !sessionID.empty() && f.method == "Target.detachedFromTarget") {
      // The page went away (closed, crashed): nothing more will answer this session.
      const auto it = f.params.find("sessionId");
      if (it != f.params.end() && it->is_string() && it->get<std::string>() == sessionID) {
        StdLog("diag: CDP page session detached");
        failAll(Wrap("diag: CDP connection closed: {}", Error("page session detached")));
      }
      return;
    }
    if (f.sessionID != sessionID) return;
    if (!f.method.empty() && onEvent) {
      if (f.params.is_null()) f.params = json::object();
      try {
        onEvent(f.method, f.params);
      } catch (const std::exception& e) {
        StdLogf("diag: CDP event call-back for {} failed: {}", f.method, e.what());
      }
    }
  }
};

CDPClient::CDPClient(std::shared_ptr<DevToolsPipe> pipe) : impl_(std::make_shared<Impl>()) {
  impl_->pipe = std::move(pipe);
}

CDPClient::~CDPClient() { Close(); }

void CDPClient::SetMaxMessageBytes(std::size_t n) { impl_->maxMessageBytes = std::max<std::size_t>(n, 1); }

std::uint64_t CDPClient::DroppedMessages() const { return impl_->droppedMessages.load(); }

std::uint64_t CDPClient::UndecodedMessages() const { return impl_->undecodedMessages.load(); }

Result<void> CDPClient::Connect(const std::string& sessionID, EventCallback onEvent) {
  Impl& d = *impl_;
  if (!d.pipe || !d.pipe->toBrowser || !d.pipe->fromBrowser) {
    return Errorf("diag: CDP attach {}: {}", sessionID, "no DevTools pipe");
  }
  if (!d.wake) return Errorf("diag: CDP attach {}: {}", sessionID, d.wake.Failure());
  {
    std::lock_guard lock(d.writeMu);
    if (d.closed.load()) return Error("diag: CDP client is closed");
    d.connected = true;
  }
  d.sessionID = sessionID;
  d.onEvent = std::move(onEvent);
  spawnTask("cdp-read", [self = impl_] { self->run(); });
  return Ok();
}

Result<std::string> CDPClient::Send(const std::string& method, const std::optional<json>& params) {
  Impl& d = *impl_;
  if (d.closed.load()) return Error("diag: CDP client is closed");
  std::int64_t id = 0;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(d.mu);
    id = ++d.nextID;
    d.pending[id] = slot;
  }
  auto release = [&] {
    std::lock_guard lock(d.mu);
    d.pending.erase(id);
  };
  std::string text;
  try {
    json env = json::object();  // keys sort as "id", "method", "params", "sessionId"
    env["id"] = id;
    env["method"] = method;
    env["params"] = params && !params->is_null() ? *params : json::object();
    if (!d.sessionID.empty()) env["sessionId"] = d.sessionID;
    text = env.dump();
  } catch (const std::exception& e) {
    release();
    return Wrap("diag: CDP marshal command: {}", Error(e.what()));
  }
  std::optional<Error> writeErr;
  {
    std::lock_guard lock(d.writeMu);
    writeErr = d.connected ? d.writeMessage(text) : Error("use of closed file");
  }
  if (writeErr) {
    release();
    return Wrap("diag: CDP write: {}", *writeErr);
  }
  std::unique_lock lock(d.waitMu);
  d.waitCv.wait(lock, [&] { return slot->value.has_value() || d.closeSignaled; });
  if (slot->value && !(slot->value->fromFailAll && d.closeSignaled)) {
    Reply r = std::move(*slot->value);
    if (r.err) return *r.err;
    return std::move(r.raw);
  }
  return Errorf("diag: CDP client closed while awaiting reply id={}", id);
}

void CDPClient::Close() {
  std::shared_ptr<Impl> d = impl_;
  std::call_once(d->closeOnce, [&] {
    d->closed.store(true);
    {
      std::lock_guard lock(d->waitMu);
      d->closeSignaled = true;
    }
    d->waitCv.notify_all();
    // Wakes the read task and a write in progress (before the write lock is taken, which
    // that write holds); the waker stays woken from now on.
    d->wake.Wake();
    std::lock_guard lock(d->writeMu);
    if (!d->connected) return;
    d->connected = false;
    // The browser reads the end of its commands; the read side is closed with the last
    // owner of the pipe, never while the read task may still poll it.
    d->pipe->toBrowser.reset();
  });
}

}  // namespace tavro::diag
