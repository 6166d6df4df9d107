/*
 * Turns incoming text into handler calls and envelopes into JSON text. Connect picks a handler by
 * URL, files a session under a fresh id and lets the handler refuse it; HandleMessage finds the
 * session by id, decodes the text and passes it on; Disconnect and Close take sessions out of the
 * map before closing them. Sessions and handlers have separate locks. Callbacks run on pointers or
 * copies taken under those locks, after release, so a callback may call the hub again.
 */
#include "pavu/websocket/hub.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace pavu::websocket {

// Keys come in a fixed order. An envelope with only Channel "chat" and Payload "hi" gives two
// members, channel and then payload; an empty payload is still written.
Result<std::string> EncodeEnvelope(const Envelope& env) {
  tavro::JsonWriter w;
  w.BeginObject();
  auto opt = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Field(key, v);
  };
  opt("channel", env.Channel);
  opt("format", env.Format);
  opt("target", env.Target);
  opt("swap", env.Swap);
  w.Field("payload", env.Payload);
  opt("request_id", env.RequestID);
  w.EndObject();
  return w.Finish();
}

namespace {

// Reads a string member; a member of another type is a decoding error, a missing or null
// one leaves the field empty.
Result<void> readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return tavro::Ok();
  if (!it->is_string()) {
    return tavro::Errorf("json: cannot unmarshal {} into field Request.{} of type string",
                         it->type_name(), key);
  }
  out = it->get<std::string>();
  return tavro::Ok();
}

}  // namespace

// The first member of a wrong type ends the decoding with an error, so no half-filled Request gets
// out. Unknown members are ignored, and an empty object gives a Request with every field empty.
Result<Request> ParseRequest(std::string_view message) {
  nlohmann::json doc;
  try {
    // parse throws on malformed text; the catch turns that into an ordinary error for the caller.
    doc = nlohmann::json::parse(message);
  } catch (const std::exception& e) {
    return tavro::Errorf("json: {}", e.what());
  }
  if (!doc.is_object()) {
    return tavro::Errorf("json: cannot unmarshal {} into value of type Request", doc.type_name());
  }
  Request req;
  TRY(readString(doc, "type", req.Type));
  TRY(readString(doc, "request_id", req.RequestID));
  TRY(readString(doc, "event", req.Event));
  TRY(readString(doc, "path", req.Path));
  TRY(readString(doc, "id", req.ID));
  if (auto it = doc.find("headers"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return tavro::Errorf("json: cannot unmarshal {} into field Request.headers", it->type_name());
    }
    for (const auto& [k, v] : it->items()) {
      // A null "headers" counts as missing, but a null inside it is an error.
      if (!v.is_string()) {
        return tavro::Errorf("json: cannot unmarshal {} into field Request.headers of type string",
                             v.type_name());
      }
      req.Headers[k] = v.get<std::string>();
    }
  }
  if (auto it = doc.find("values"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return tavro::Errorf("json: cannot unmarshal {} into field Request.values", it->type_name());
    }
    // dump keeps the JSON form: the number 5 becomes the text 5, while a string keeps its quotes,
    // so a handler has to decode the value again.
    for (const auto& [k, v] : it->items()) req.Values[k] = v.dump();
  }
  return req;
}

Session::Session(std::string id, std::string url, std::shared_ptr<MessageHandler> handler)
    : ID(std::move(id)),
      URL(std::move(url)),
      CreatedAt(std::chrono::system_clock::now()),
      Handler(std::move(handler)) {}

bool Session::Send(Envelope env) {
  if (IsClosed()) return false;
  // The queue refuses items once closed, so nothing is queued after Close even when Close
  // runs between the check above and this call.
  return SendChan.TrySend(std::move(env)) == tavro::SendStatus::kOk;
}

Result<std::optional<Envelope>> Session::HandleMessage(std::string_view message) {
  Request req = TRY(ParseRequest(message));
  if (!req.RequestID.empty()) {
    std::lock_guard lock(pendingMu);
    // A repeated id replaces the earlier entry and its time, so the ids r1, r1, r2 make
    // PendingCount 2. Messages without an id are not recorded.
    pending[req.RequestID] = Pending{req, std::chrono::steady_clock::now()};
  }
  if (!Handler) return std::optional<Envelope>{};
  return Handler->OnMessage(*this, req);
}

// The flag is tested and set under one lock, so of two simultaneous calls only one goes on; the
// other may return before OnClose has finished. The lock is released before OnClose because the
// handler may call IsClosed or Send, which take it too.
void Session::Close() {
  {
    std::unique_lock lock(mu);
    if (closed) return;
    closed = true;
  }
  // The queue closes before OnClose runs, so a handler can no longer send a last envelope from
  // there.
  SendChan.Close();
  if (Handler) Handler->OnClose(*this);
}

bool Session::IsClosed() const {
  std::shared_lock lock(mu);
  return closed;
}

void Session::SetMetadata(const std::string& key, std::string value) {
  std::lock_guard lock(metadataMu);
  metadata[key] = std::move(value);
}

// An absent key gives nullopt, which differs from a key stored with an empty value.
std::optional<std::string> Session::Metadata(const std::string& key) const {
  std::lock_guard lock(metadataMu);
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

std::size_t Session::PendingCount() const {
  std::lock_guard lock(pendingMu);
  return pending.size();
}

// Registering a pattern again replaces its handler for later connections; existing sessions keep
// the one they were given.
void Hub::RegisterHandler(std::string pattern, std::shared_ptr<MessageHandler> handler) {
  std::unique_lock lock(handlersMu);
  handlers[std::move(pattern)] = std::move(handler);
}

void Hub::SetDefaultHandler(std::shared_ptr<MessageHandler> handler) {
  std::unique_lock lock(handlersMu);
  defaultHandler = std::move(handler);
}

void Hub::OnSessionCreated(SessionHook hook) {
  std::unique_lock lock(handlersMu);
  onSessionCreated = std::move(hook);
}

void Hub::OnSessionDestroyed(SessionHook hook) {
  std::unique_lock lock(handlersMu);
  onSessionDestroyed = std::move(hook);
}

// The caller must hold handlersMu. An exact match wins; otherwise a pattern ending in a slash
// matches as a prefix: "/ws/" takes "/ws/chat" but not "/ws", and "/ws" takes only itself.
std::shared_ptr<MessageHandler> Hub::lookupLocked(std::string_view url) const {
  if (auto it = handlers.find(std::string(url)); it != handlers.end()) return it->second;
  for (const auto& [key, h] : handlers) {
    if (!key.empty() && key.back() == '/' && url.starts_with(key)) return h;
  }
  return nullptr;
}

// Tries the URL as given, then its path alone, then the default handler. One shared lock covers
// all three steps, so they see the same registrations; lookupLocked must not lock again, as a
// shared_mutex is not recursive.
std::shared_ptr<MessageHandler> Hub::lookup(std::string_view url) const {
  std::shared_lock lock(handlersMu);
  if (auto h = lookupLocked(url)) return h;
  std::string_view path = url;
  if (auto p = path.find("://"); p != std::string_view::npos) path.remove_prefix(p + 3);
  auto slash = path.find('/');
  // With the scheme gone, "host/chat/1" becomes "/chat/1", and a bare "host" becomes "/".
  path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  if (auto h = lookupLocked(path)) return h;
  return defaultHandler;
}

Result<std::shared_ptr<Session>> Hub::Connect(std::string_view url) {
  std::shared_ptr<MessageHandler> handler = lookup(url);
  if (!handler) return Error("no handler registered for URL");

  // fetch_add returns the old value, so the first session gets 1. The number keeps ids distinct
  // within one second or after the clock is set back.
  std::uint64_t n = counter.fetch_add(1) + 1;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::string id = fmt::format("ws_{:04}{:02}{:02}{:02}{:02}{:02}_{}", local.tm_year + 1900,
                               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                               local.tm_sec, n);
  auto session = std::make_shared<Session>(id, std::string(url), handler);
  {
    std::unique_lock lock(sessionsMu);
    // Stored before OnConnect, so the handler can already find the session by its id.
    sessions[id] = session;
  }
  if (auto r = handler->OnConnect(*session); !r) {
    std::unique_lock lock(sessionsMu);
    // This path calls neither OnClose nor a session hook, so a handler that refuses has to undo
    // its own work before it returns the error.
    sessions.erase(id);
    return r.error();
  }
  SessionHook hook;
  {
    std::shared_lock lock(handlersMu);
    // Copied so that the hook runs without the lock; a hook that sets another hook would otherwise
    // deadlock.
    hook = onSessionCreated;
  }
  if (hook) hook(*session);
  return session;
}

// Whoever removes the map entry closes the session, so a second call with the same id returns
// early and the destroyed hook does not run twice.
void Hub::Disconnect(const std::string& id) {
  std::shared_ptr<Session> session;
  {
    std::unique_lock lock(sessionsMu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    // The pointer is moved out first, because erase destroys the entry; it then keeps the session
    // alive through Close and the hook.
    session = std::move(it->second);
    sessions.erase(it);
  }
  session->Close();
  SessionHook hook;
  {
    std::shared_lock lock(handlersMu);
    hook = onSessionDestroyed;
  }
  if (hook) hook(*session);
}

std::shared_ptr<Session> Hub::GetSession(const std::string& id) const {
  std::shared_lock lock(sessionsMu);
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second;
}

Result<std::optional<Envelope>> Hub::HandleMessage(const std::string& id,
                                                    std::string_view message) {
  std::shared_ptr<Session> session = GetSession(id);
  if (!session) return Error("session not found");
  // The check is not held over the call: a session closed just afterwards can still get this
  // message, and its Send then returns false.
  if (session->IsClosed()) return Error("session closed");
  return session->HandleMessage(message);
}

void Hub::Close() {
  std::map<std::string, std::shared_ptr<Session>> taken;
  {
    std::unique_lock lock(sessionsMu);
    // Emptying the map in one step means a Disconnect running at the same time finds either its
    // session or nothing, so each is closed by one side. A session connected after the swap is not
    // included.
    taken.swap(sessions);
  }
  SessionHook hook;
  {
    std::shared_lock lock(handlersMu);
    hook = onSessionDestroyed;
  }
  for (auto& [id, s] : taken) {
    s->Close();
    if (hook) hook(*s);
  }
}

std::size_t Hub::SessionCount() const {
  std::shared_lock lock(sessionsMu);
  return sessions.size();
}

}  // namespace pavu::websocket
