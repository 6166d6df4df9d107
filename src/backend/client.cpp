/*
 * Turns backend operations into HTTP requests or WebSocket text messages, and JSON answers into
 * the client's structs. REST calls go through request(), which adds the token, sends, checks the
 * status and decodes; the event senders build their JSON and hand it to SendEvent, which writes to
 * the current session socket. CreateSession joins the two halves: it posts, dials the socket URL
 * in the answer and stores the socket in ws, so events fail until one such call has succeeded.
 * Threads share ws, so methods copy or swap it under mu and do the slow work after unlocking.
 */
#include "backend/client.h"

#include <cctype>
#include <sstream>
#include <type_traits>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "backend/http.h"
#include "backend/session_socket.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/random.h"

namespace tavro::backend {
namespace {

using nlohmann::json;

// Escapes what would change the meaning of a URL path segment ("/", "?", "#", "%", spaces,
// control and non-ASCII bytes, a segment of dots). Ordinary ids pass through unchanged.
std::string pathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // URL handling takes "." and ".." as steps in the path and removes them, so a segment made only
  // of dots has them escaped: ".." becomes "%2E%2E", while "v1.2" stays as it is.
  const bool allDots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    // The kept punctuation is what a path segment may hold unescaped. "%" is not in it, so an id
    // that is already escaped is escaped once more: "a%2Fb" becomes "a%252Fb" and reaches the
    // backend as the literal id.
    const bool keep = std::isalnum(c) != 0 || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep && !(allDots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte: a space (0x20) gives "%20", and a two-byte UTF-8 character such as
      // 0xC3 0xA9 gives "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

const char* typeName(const json& v) { return v.type_name(); }

// Reads a text field: a missing key or null leaves it empty; another type is an error.
Result<void> readString(const json& obj, const char* key, std::string& out) {
  // On a missing key or null, out is not touched, so the caller has to pass a string that is still
  // empty.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Errorf("json: cannot unmarshal {} into field \"{}\" of type string", typeName(*it),
                  key);
  }
  out = it->get<std::string>();
  return Ok();
}

// Lets null through as well as an object. Each caller therefore tests for null itself before it
// reads fields, and a null answer gives a struct with empty fields, not an error.
Result<void> expectObject(const json& v, const char* what) {
  if (v.is_object() || v.is_null()) return Ok();
  return Errorf("json: cannot unmarshal {} into value of type {}", typeName(v), what);
}

// The fromJSON overloads are picked by the type of the output. One for a new type of the enclosing
// namespace must stand above the list template and decodeFirst: lookup by argument type does not
// reach into this unnamed namespace, so those templates find only what is declared before them.
Result<void> fromJSON(const json& v, User& u) {
  TRY(expectObject(v, "User"));
  if (v.is_null()) return Ok();
  TRY(readString(v, "id", u.ID));
  TRY(readString(v, "email", u.Email));
  TRY(readString(v, "name", u.Name));
  return Ok();
}

// One body serves both types because they have the same fields. The constraint makes any other
// type without an overload fail to compile instead of being read as an id and a name.
template <class T>
  requires std::is_same_v<T, Project> || std::is_same_v<T, Scenario>
Result<void> fromJSON(const json& v, T& p) {
  TRY(expectObject(v, std::is_same_v<T, Project> ? "Project" : "Scenario"));
  if (v.is_null()) return Ok();
  TRY(readString(v, "id", p.ID));
  TRY(readString(v, "name", p.Name));
  return Ok();
}

// The answer to the session POST as it is on the wire. CreateSession copies it into the public
// Session only once the socket is open.
struct createSessionResponse {
  std::string SessionID;
  std::string WsURL;
};

Result<void> fromJSON(const json& v, createSessionResponse& r) {
  TRY(expectObject(v, "createSessionResponse"));
  if (v.is_null()) return Ok();
  TRY(readString(v, "sessionId", r.SessionID));
  TRY(readString(v, "wsUrl", r.WsURL));
  return Ok();
}

Result<void> fromJSON(const json& v, UploadURL& r) {
  TRY(expectObject(v, "uploadURLResponse"));
  if (v.is_null()) return Ok();
  TRY(readString(v, "url", r.URL));
  TRY(readString(v, "key", r.Key));
  return Ok();
}

// Appends to out, which must start empty. One bad item fails the whole list: [{"id":"a"},3] is an
// error, whereas [{"id":"a"},null] gives two elements, the second with empty fields.
template <class T>
Result<void> fromJSON(const json& v, std::vector<T>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) {
    return Errorf("json: cannot unmarshal {} into value of type list", typeName(v));
  }
  out.reserve(v.size());
  for (const auto& item : v) {
    T t;
    TRY(fromJSON(item, t));
    out.push_back(std::move(t));
  }
  return Ok();
}

// Decodes the first JSON value of body; whatever follows it is ignored.
template <class T>
Result<T> decodeFirst(const std::string& body) {
  // Reading from a stream stops after one value; json::parse on the string would reject trailing
  // text.
  json v;
  try {
    std::istringstream in(body);
    in >> v;
  } catch (const json::exception& e) {
    // Looked at only after the parse has failed: a body that is empty or all white space is
    // reported as "EOF" instead of as a syntax error.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Error("EOF");
    return Error(fmt::format("json: {}", JSONErrorText(e.what())));
  }
  T out{};
  TRY(fromJSON(v, out));
  return out;
}

// Decodes an answer's body unless it went past the size limit.
template <class T>
Result<T> decodeAnswer(const HttpResponse& resp) {
  // Checked before parsing, because a body cut at the limit could still begin with a complete JSON
  // value and decode as if nothing were missing.
  if (resp.Truncated) return Errorf("answer larger than {} bytes", kMaxAnswerBytes);
  return decodeFirst<T>(resp.Body);
}

// The backend's answer as it appears in an error text: a short excerpt, never the whole body,
// and never the token it was sent, should it echo that.
std::string bodyText(const HttpResponse& resp, std::string_view token) {
  return Excerpt(resp.Body, resp.Truncated, token);
}

// A redirect status that gets this far counts as a failure, just like 4xx and 5xx.
bool success(int status) { return status >= 200 && status <= 299; }

// The cast to unsigned char is needed: std::tolower has undefined behaviour for negative values,
// which a plain char above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The port a URL connects to: its own, or its scheme's default.
std::uint16_t effectivePort(const boost::urls::url_view& u, bool secure) {
  // An empty port after the colon counts as none. With the default filled in, an https base
  // without a port matches a wss URL that spells out 443.
  if (u.has_port() && !u.port().empty()) return u.port_number();
  return secure ? 443 : 80;
}

constexpr std::size_t kMaxSocketURLBytes = 8192;

}  // namespace

// Reduces both URLs to scheme, lower-case host and port and compares the two strings; paths play
// no part. An https base on "Api" without a port expects wss, "api" and 443, so a ws URL on the
// same host, which yields ws and 80, is refused.
Result<void> CheckSocketOrigin(std::string_view wsURL, std::string_view baseURL) {
  auto base = boost::urls::parse_uri(baseURL);
  using boost::urls::scheme;
  if (!base || (base->scheme_id() != scheme::http && base->scheme_id() != scheme::https)) {
    return Errorf("the backend {} is not an http or https URL", Quote(baseURL));
  }
  const bool secure = base->scheme_id() == scheme::https;
  const std::string want = fmt::format("{}://{}:{}", secure ? "wss" : "ws", lower(base->encoded_host()),
                                       effectivePort(*base, secure));
  // Of the socket URL only its scheme, host and port ever go into the text: its path or query
  // may hold a ticket.
  auto expected = [&](std::string_view what) {
    return Errorf("the session socket {} is not on the backend {}: only {} is used", what, baseURL, want);
  };
  // Tested before the parse, and the error names only the size, so an oversized URL is neither
  // parsed nor copied into the text.
  if (wsURL.size() > kMaxSocketURLBytes) return expected(fmt::format("URL ({} bytes)", wsURL.size()));
  auto ws = boost::urls::parse_uri(wsURL);
  if (!ws) return expected("URL (it does not parse)");
  // Only selects the default port. A scheme other than ws or wss gets 80 here, but still fails the
  // comparison because got begins with that scheme.
  const bool wsSecure = ws->scheme_id() == scheme::wss;
  const std::string got = fmt::format("{}://{}:{}", lower(ws->scheme()), lower(ws->encoded_host()),
                                      effectivePort(*ws, wsSecure));
  // User info is not part of got, so it needs its own test: a URL that carries it is refused even
  // when scheme, host and port all match.
  if (got != want || ws->has_userinfo()) return expected(got);
  return Ok();
}

// Event senders call this before building any JSON, so a failure here means nothing is sent.
Result<std::string> newID() {
  auto id = GenerateID();
  if (!id) return Wrap("backend: generate id: {}", id.error());
  return std::move(*id);
}

Client::Client(std::string baseURL_, std::string token_)
    : baseURL(std::move(baseURL_)), token(std::move(token_)) {}

// Takes the socket out under mu and aborts it after unlocking. No close message is sent from here;
// an orderly end needs MarkFinished or CloseSessionSocket beforehand.
Client::~Client() {
  std::shared_ptr<SessionSocket> old;
  {
    std::lock_guard lock(mu);
    old = std::move(ws);
  }
  if (old) old->Abort();
}

std::shared_ptr<Client> NewClient(std::string baseURL, std::string token) {
  return std::make_shared<Client>(std::move(baseURL), std::move(token));
}

// Defined here and not in the header, so calls to it must stay in this file, where the template
// can be instantiated.
template <class T>
Result<T> Client::request(Call call) {
  // Read before the next line moves call.op away; the build error below still needs to know
  // whether the call had a name.
  const bool named = !call.op.empty();
  const std::string op = named ? std::move(call.op) : fmt::format("{} {}", call.method, call.path);
  HttpRequest req;
  req.Method = call.method;
  req.URL = baseURL + call.path;
  req.Headers = {"Authorization: Bearer " + token};
  if (call.body) {
    req.Headers.push_back("Content-Type: application/json");
    req.Body = std::move(*call.body);
  }
  req.Deadline = call.deadline;
  auto resp = DoHTTP(req);
  if (!resp) {
    // Tells a request that never left from one without an answer: "backend: build CreateSession
    // request: ..." or, for an unnamed call, "backend: build GET /api/app/me: ...", against
    // "backend: CreateSession HTTP: ...".
    if (Is(resp.error(), kBuildRequest)) {
      return Wrap("backend: build {}{}: {}", op, named ? " request" : "", resp.error());
    }
    return Wrap("backend: {} HTTP: {}", op, resp.error());
  }
  // The status travels as a payload too, so a caller can act on a 401 or 404 without reading the
  // text.
  if (!success(resp->Status)) {
    return Error::WithPayload(fmt::format("backend: {} HTTP {}: {}", op, resp->Status, bodyText(*resp, token)),
                              HTTPStatus{resp->Status});
  }
  // Calls without a result ignore the body altogether: an empty, non-JSON or truncated one is
  // still a success.
  if constexpr (std::is_void_v<T>) {
    return Ok();
  } else {
    auto out = decodeAnswer<T>(*resp);
    if (!out) return Wrap("backend: decode {} response: {}", op, out.error());
    return out;
  }
}

Result<User> Client::Me() { return request<User>({.method = "GET", .path = "/api/app/me"}); }

Result<User> Client::Me(std::chrono::milliseconds limit) {
  // The limit becomes a fixed point on the steady clock at the moment of the call, so changes to
  // the system time do not move it.
  return request<User>({.method = "GET", .path = "/api/app/me", .deadline = std::chrono::steady_clock::now() + limit});
}

Result<std::vector<Project>> Client::ListProjects() {
  return request<std::vector<Project>>({.method = "GET", .path = "/api/app/projects"});
}

Result<std::vector<Scenario>> Client::ListScenarios(std::string_view projectID) {
  // The id is escaped so that it stays one segment: "a/b" gives /api/app/projects/a%2Fb/scenarios.
  return request<std::vector<Scenario>>(
      {.method = "GET", .path = "/api/app/projects/" + pathSegment(projectID) + "/scenarios"});
}

Result<Project> Client::CreateProject(std::string_view name, std::string_view description) {
  JsonWriter w;
  w.BeginObject().Field("name", name).Field("description", description).EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal CreateProject body: {}", body.error());
  return request<Project>({.method = "POST", .path = "/api/app/projects", .op = "CreateProject", .body = std::move(*body)});
}

Result<Scenario> Client::CreateScenario(std::string_view projectID, std::string_view name) {
  JsonWriter w;
  w.BeginObject().Field("name", name).Field("description", "").EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal CreateScenario body: {}", body.error());
  return request<Scenario>({.method = "POST",
                            .path = "/api/app/projects/" + pathSegment(projectID) + "/scenarios",
                            .op = "CreateScenario",
                            .body = std::move(*body)});
}

// Runs in three steps: POST, dial, swap. If the dial fails, the backend has already created the
// session, but the caller gets an error and ws keeps the previous socket.
Result<Session> Client::CreateSession(std::string_view scenarioID, std::string_view mode,
                                      const std::optional<std::string>& appURL) {
  JsonWriter w;
  w.BeginObject()
      .Field("scenarioId", scenarioID)
      .Field("appUrl", appURL)
      .Field("captureKind", "display")
      .Field("captureLabel", "Display 1")
      .Field("mode", mode)
      .EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal CreateSession body: {}", body.error());
  auto answer = TRY(request<createSessionResponse>(
      {.method = "POST", .path = "/api/app/sessions", .op = "CreateSession", .body = std::move(*body)}));

  // Dialled before mu is taken, so other threads can go on sending over the old socket while the
  // connection is set up.
  auto sock = dialSession(answer.WsURL);
  if (!sock) return Wrap("backend: open session WebSocket: {}", sock.error());
  std::shared_ptr<SessionSocket> old;
  {
    // The swap is a single step under mu, so senders see either the old socket or the new one,
    // never null in between. Of two calls at once, the later swap wins and aborts the other's
    // socket.
    std::lock_guard lock(mu);
    old = std::exchange(ws, std::move(*sock));
  }
  // Closed outside mu: Abort may wait for a write in progress on the old socket.
  if (old) old->Abort();
  return Session{answer.SessionID, answer.WsURL};
}

Result<UploadURL> Client::RequestUploadURL(std::string_view sessionID) {
  JsonWriter w;
  w.BeginObject().Field("contentType", "video/mp4").EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal upload-url body: {}", body.error());
  return request<UploadURL>({.method = "POST",
                             .path = "/api/app/sessions/" + pathSegment(sessionID) + "/upload-url",
                             .op = "upload-url",
                             .body = std::move(*body)});
}

// Expects the Key that RequestUploadURL returned, so it comes after that call and the upload
// itself.
Result<void> Client::ConfirmVideoUploaded(std::string_view sessionID, std::string_view key) {
  JsonWriter w;
  w.BeginObject().Field("key", key).EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal video-uploaded body: {}", body.error());
  return request<void>({.method = "POST",
                        .path = "/api/app/sessions/" + pathSegment(sessionID) + "/video-uploaded",
                        .op = "video-uploaded",
                        .body = std::move(*body)});
}

// Leaves ws as it is, whatever the outcome; dropping the socket is left to CloseSessionSocket or
// the next session.
Result<void> Client::DeleteSession(std::string_view sessionID) {
  (void)SendDeleted();  // best effort: the deletion goes ahead without a socket
  return request<void>({.method = "DELETE", .path = "/api/app/sessions/" + pathSegment(sessionID), .op = "DeleteSession"});
}

// The check has to come first, because Dial is given the token: the URL comes from an answer or a
// caller, not from the client's own settings.
Result<std::shared_ptr<SessionSocket>> Client::dialSession(const std::string& wsURL) {
  TRY(CheckSocketOrigin(wsURL, baseURL));
  return SessionSocket::Dial(wsURL, token);
}

// ---- session events ----

std::shared_ptr<SessionSocket> Client::socket() {
  // Returns a counted copy, which keeps the socket alive for a caller's write even if another
  // thread replaces or drops it meanwhile.
  std::lock_guard lock(mu);
  return ws;
}

// Writes to the socket that was current at the start. If it is swapped out during the write, the
// message goes to the old socket or fails; it is not sent again on the new one.
Result<void> Client::SendEvent(std::string_view bytes) {
  auto s = socket();
  if (!s) return Error("backend: SendEvent: no active WebSocket");
  auto r = s->WriteText(bytes);
  if (!r) return Wrap("backend: SendEvent: {}", r.error());
  return Ok();
}

// Builds an event that has a type and no payload, such as {"type":"paused"}.
Result<void> Client::sendSimple(std::string_view type) {
  JsonWriter w;
  w.BeginObject().Field("type", type).EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal {} event: {}", type, body.error());
  return SendEvent(*body);
}

Result<void> Client::SendPaused() { return sendSimple("paused"); }
Result<void> Client::SendResumed() { return sendSimple("resumed"); }
Result<void> Client::SendDeleted() { return sendSimple("deleted"); }

Result<void> Client::SendScreenshot(std::string_view sessionID, std::int64_t sequenceNumber,
                                    std::string_view imageBase64, double timestamp) {
  // The id is new for each call, so sending the same screenshot twice makes two events with
  // different ids.
  const std::string id = TRY(newID());
  JsonWriter w;
  w.BeginObject().Field("type", "screenshot").Key("payload").BeginObject();
  w.Field("id", id).Field("sessionId", sessionID).Field("sequenceNumber", sequenceNumber);
  w.Field("timestamp", timestamp);
  // These keys are written as explicit nulls, unlike the optional fields of console and network
  // events, which are left out when unset.
  w.Key("key").Null().Key("annotation").Null().Key("severity").Null();
  w.Field("imageBase64", imageBase64);
  w.EndObject().EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal screenshot event: {}", body.error());
  return SendEvent(*body);
}

Result<void> Client::SendMarker(std::string_view sessionID, double timestamp) {
  const std::string id = TRY(newID());
  JsonWriter w;
  w.BeginObject().Field("type", "marker").Key("payload").BeginObject();
  w.Field("id", id).Field("sessionId", sessionID).Field("timestamp", timestamp);
  w.Key("note").Null().Key("severity").Null();
  w.EndObject().EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal marker event: {}", body.error());
  return SendEvent(*body);
}

Result<void> Client::SendConsoleLog(std::string_view sessionID, std::string_view level,
                                    std::string_view text, std::string_view url,
                                    std::optional<std::int64_t> lineNumber,
                                    std::string_view source, double timestamp) {
  const std::string id = TRY(newID());
  JsonWriter w;
  w.BeginObject().Field("type", "console_log").Key("payload").BeginObject();
  w.Field("id", id).Field("sessionId", sessionID).Field("timestamp", timestamp);
  w.Field("level", level).Field("text", text);
  // Only url and lineNumber are left out when they have no value; an empty level, text or source
  // is still sent as "".
  if (!url.empty()) w.Field("url", url);
  if (lineNumber) w.Field("lineNumber", *lineNumber);
  w.Field("source", source);
  w.EndObject().EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal console_log event: {}", body.error());
  return SendEvent(*body);
}

Result<void> Client::SendConsoleLog(std::string_view sessionID, const diag::ConsoleLog& rec) {
  return SendConsoleLog(sessionID, rec.Level, rec.Text, rec.URL, rec.LineNumber, rec.Source,
                        rec.Timestamp);
}

Result<void> Client::SendNetworkRequest(
    std::string_view sessionID, std::string_view method, std::string_view url,
    std::string_view resourceType, std::optional<std::int64_t> status,
    const std::optional<std::string>& mimeType, std::optional<double> durationMs, bool failed,
    const std::optional<std::string>& errorText, const Headers& requestHeaders,
    const Headers& responseHeaders, std::optional<std::int64_t> responseSize, double timestamp) {
  const std::string id = TRY(newID());
  JsonWriter w;
  w.BeginObject().Field("type", "network_request").Key("payload").BeginObject();
  w.Field("id", id).Field("sessionId", sessionID).Field("timestamp", timestamp);
  w.Field("method", method).Field("url", url).Field("resourceType", resourceType);
  // Unset values are omitted, not sent as 0 or "", so a request without an answer has no status
  // key. The failed flag is always written.
  if (status) w.Field("status", *status);
  if (mimeType) w.Field("mimeType", *mimeType);
  if (durationMs) w.Field("durationMs", *durationMs);
  w.Field("failed", failed);
  if (errorText) w.Field("errorText", *errorText);
  // Writes a nested object, or nothing at all for an empty map, so the payload does not tell "no
  // headers" from "headers not known".
  auto headers = [&](const char* key, const Headers& h) {
    if (h.empty()) return;
    w.Key(key).BeginObject();
    for (const auto& [k, v] : h) w.Field(k, v);  // the map keeps ascending byte order
    w.EndObject();
  };
  headers("requestHeaders", requestHeaders);
  headers("responseHeaders", responseHeaders);
  if (responseSize) w.Field("responseSize", *responseSize);
  w.EndObject().EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal network_request event: {}", body.error());
  return SendEvent(*body);
}

Result<void> Client::SendNetworkRequest(std::string_view sessionID,
                                        const diag::NetworkRecord& rec) {
  // Stands in for absent response headers; being empty, it makes the responseHeaders key disappear
  // from the payload.
  static const Headers kNone;
  return SendNetworkRequest(sessionID, rec.Method, rec.URL, rec.ResourceType, rec.Status,
                            rec.MimeType, rec.DurationMs, rec.Failed, rec.ErrorText,
                            rec.RequestHeaders, rec.ResponseHeaders ? *rec.ResponseHeaders : kNone,
                            rec.ResponseSize, rec.Timestamp);
}

// The event goes out on whichever socket ws holds; sessionID appears only in the error text. If
// the write fails, ws keeps the socket, so CloseSessionSocket can still drop it.
Result<void> Client::MarkFinished(std::string_view sessionID, double durationSeconds) {
  auto s = socket();
  if (!s) return Errorf("backend: MarkFinished: no active WebSocket for session {}", sessionID);
  JsonWriter w;
  w.BeginObject().Field("type", "finished").Field("durationSeconds", durationSeconds).EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal finished event: {}", body.error());
  // "finished" is the last message: a sender racing with this call fails instead of
  // writing after it.
  if (auto r = s->WriteTextAndClose(*body); !r) {
    return Wrap("backend: send finished event: {}", r.error());
  }
  // Reached only after the event and the close have been written. Done before mu is taken, since
  // Abort may block.
  s->Abort();
  {
    std::lock_guard lock(mu);
    // Only the socket this call finished; a session created meanwhile keeps its own.
    if (ws == s) ws.reset();
  }
  return Ok();
}

// The message is built before dialling, so a marshalling error opens no connection. ws and mu are
// not touched, and a recording in progress keeps its socket.
Result<void> Client::MarkFinishedAt(const std::string& wsURL, std::string_view sessionID, double durationSeconds) {
  JsonWriter w;
  w.BeginObject().Field("type", "finished").Field("durationSeconds", durationSeconds).EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("backend: marshal finished event: {}", body.error());
  auto sock = dialSession(wsURL);
  if (!sock) return Wrap("backend: open session WebSocket for {}: {}", sessionID, sock.error());
  // The result is held back until after Abort, so the temporary socket is shut down whether or not
  // the write succeeded.
  auto r = (*sock)->WriteTextAndClose(*body);
  (*sock)->Abort();
  if (!r) return Wrap("backend: send finished event: {}", r.error());
  return Ok();
}

// Clears ws first: from then on new events fail with "no active WebSocket" instead of following
// the close. Of two calls at once only one gets the socket; the other finds null and returns.
void Client::CloseSessionSocket() {
  std::shared_ptr<SessionSocket> s;
  {
    std::lock_guard lock(mu);
    s = std::exchange(ws, nullptr);
  }
  if (!s) return;
  s->SendClose();
  s->Abort();
}

}  // namespace tavro::backend
