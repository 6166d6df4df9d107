// The backend client: REST calls under the configured base URL, authorised by a bearer token,
// and the session WebSocket over which the events of the running recording are sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/assembler.h"
#include "diag/parser.h"

namespace tavro::backend {

struct HttpRequest;
struct HttpResponse;

struct User {
  std::string ID;
  std::string Email;
  std::string Name;
};

struct Project {
  std::string ID;
  std::string Name;
};

struct Scenario {
  std::string ID;
  std::string Name;
};

// The result of CreateSession; never serialised.
struct Session {
  std::string ID;
  std::string WsURL;
};

// The answer of RequestUploadURL: where to PUT the video and the key that confirms it.
struct UploadURL {
  std::string URL;
  std::string Key;
};

using Headers = std::map<std::string, std::string, std::less<>>;

class SessionSocket;

// Client holds the base URL, the token and the session socket of the latest session.
//
// Thread contract: internally locked; any thread may call any operation at once. REST calls
// share nothing mutable. `mu` guards `ws` only and is held just long enough to read, replace
// or clear the reference, never across a request or a write; the socket serialises its own
// writes (one whole message at a time).
class Client {
 public:
  Client(std::string baseURL, std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<User> Me();
  // Me within an overall time limit: the start-up check, which the window waits for.
  Result<User> Me(std::chrono::milliseconds limit);
  Result<std::vector<Project>> ListProjects();
  Result<std::vector<Scenario>> ListScenarios(std::string_view projectID);
  Result<Project> CreateProject(std::string_view name, std::string_view description);
  Result<Scenario> CreateScenario(std::string_view projectID, std::string_view name);
  // Creates the session, then opens its socket, which replaces the previous one.
  Result<Session> CreateSession(std::string_view scenarioID, std::string_view mode,
                                const std::optional<std::string>& appURL);
  Result<UploadURL> RequestUploadURL(std::string_view sessionID);
  Result<void> ConfirmVideoUploaded(std::string_view sessionID, std::string_view key);
  // Sends the "deleted" event first (its result ignored), then the DELETE request.
  Result<void> DeleteSession(std::string_view sessionID);

  // Session events. Each sends one whole text message on the session socket.
  Result<void> SendEvent(std::string_view bytes);
  Result<void> SendPaused();
  Result<void> SendResumed();
  Result<void> SendDeleted();
  Result<void> SendScreenshot(std::string_view sessionID, std::int64_t sequenceNumber,
                              std::string_view imageBase64, double timestamp);
  Result<void> SendMarker(std::string_view sessionID, double timestamp);
  Result<void> SendConsoleLog(std::string_view sessionID, std::string_view level,
                              std::string_view text, std::string_view url,
                              std::optional<std::int64_t> lineNumber, std::string_view source,
                              double timestamp);
  Result<void> SendConsoleLog(std::string_view sessionID, const diag::ConsoleLog& rec);
  Result<void> SendNetworkRequest(std::string_view sessionID, std::string_view method,
                                  std::string_view url, std::string_view resourceType,
                                  std::optional<std::int64_t> status,
                                  const std::optional<std::string>& mimeType,
                                  std::optional<double> durationMs, bool failed,
                                  const std::optional<std::string>& errorText,
                                  const Headers& requestHeaders, const Headers& responseHeaders,
                                  std::optional<std::int64_t> responseSize, double timestamp);
  Result<void> SendNetworkRequest(std::string_view sessionID, const diag::NetworkRecord& rec);
  // Sends the finished event, a normal close, and drops the socket.
  Result<void> MarkFinished(std::string_view sessionID, double durationSeconds);
  // The finished event for a session whose socket this client no longer holds (its upload
  // was queued): opens the session's socket at wsURL, sends "finished" and a normal close.
  // The client's own socket is left alone.
  Result<void> MarkFinishedAt(const std::string& wsURL, std::string_view sessionID, double durationSeconds);
  // Closes the session socket (normal close, no further event) and drops it.
  void CloseSessionSocket();

 private:
  // What one REST call sends: GET, POST (a JSON body) or DELETE of a path on the backend.
  struct Call {
    const char* method;
    std::string path;
    // The call's name in every error text: the operation ("CreateSession"; a request that
    // cannot be built is then "<op> request"), or empty for "<method> <path>" ("GET /api/app/me").
    std::string op = {};
    std::optional<std::string> body = std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
  };
  // The one request path: sends the call with the token and, unless T is void, decodes the
  // answer's first JSON value into T. Errors: a request that cannot be built ("build ..."), no
  // answer ("<op> HTTP: ..."), an answer outside 200-299 (its status as the payload, an
  // excerpt of its body in the text), an answer that does not decode ("decode <op> response").
  template <class T>
  Result<T> request(Call call);
  // Opens a session socket with the token, only on this client's backend (CheckSocketOrigin).
  Result<std::shared_ptr<SessionSocket>> dialSession(const std::string& wsURL);
  Result<void> sendSimple(std::string_view type);
  std::shared_ptr<SessionSocket> socket();

  const std::string baseURL;
  const std::string token;

  std::mutex mu;                       // guards ws
  std::shared_ptr<SessionSocket> ws;   // the open session socket, or null
};

// Whether a session socket URL lives on the backend at baseURL: wss for an https backend, ws
// for an http one, the same host and the same port. The bearer token goes nowhere else; the
// error says what was named and what was expected.
Result<void> CheckSocketOrigin(std::string_view wsURL, std::string_view baseURL);

// A new client with its own transfers and no session socket.
std::shared_ptr<Client> NewClient(std::string baseURL, std::string token);

// A fresh event id: a lower-case version-4 UUID from the kernel's random source.
Result<std::string> newID();

}  // namespace tavro::backend
