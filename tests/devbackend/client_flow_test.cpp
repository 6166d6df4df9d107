// Our real backend client and browser sign-in against the development backend (Node, started
// on a free loopback port with its own data folder): every call the program makes, then what
// the backend stored, read back through its loopback inspection API.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/signin.h"
#include "backend/client.h"
#include "backend/http.h"
#include "backend/upload.h"
#include "base/base64.h"
#include "support/test_env.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the backend
// inherits the test's environment.
extern char** environ;

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The development backend as a child process. Its first line on standard output names the
// URL it listens on; standard error goes to the test's own output.
class DevBackend {
 public:
  // Starts the server and blocks until it has announced its URL, so a constructed object can be
  // used at once. Extra flags go after the fixed ones. Failure to create the pipe, to start node
  // or to find the URL is reported by an exception.
  explicit DevBackend(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {TAVRO_NODE, TAVRO_DEV_BACKEND_SERVER, "--port", "0",
                                     "--data", data_.path() + "/data", "--quiet"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers refer to the strings inside args, so args must not change between here and
    // the spawn. The closing null marks the end of the list for posix_spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the running server. The copy that adddup2
    // puts on standard output does not carry the flag, so that one stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // posix_spawn returns its error number instead of setting errno, hence the test of rc.
    const int rc = posix_spawn(&pid_, TAVRO_NODE, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end: while it is open, the read loop below would never see
    // end of file if the server exited without printing a line.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start node");
    }
    out_ = fds[0];
    // Reads byte by byte and stops at the newline or at end of file. A server that exits early
    // thus leaves a short or empty line, which fails the match below and is quoted in the
    // exception.
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    static const std::regex listening(R"(listening on (http://127\.0\.0\.1:[0-9]+))");
    std::smatch m;
    if (!std::regex_search(line, m, listening)) throw std::runtime_error("backend did not start: " + line);
    url_ = m[1];
  }
  // Asks the server to end and waits for it, which also reaps the process. The pipe is closed only
  // afterwards, so the server keeps a reader until it is gone, and data_ is destroyed last, after
  // this body has run.
  ~DevBackend() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // A copy would signal and reap the same process and close the same descriptor a second time.
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  const std::string& URL() const { return url_; }
  std::string DataDir() const { return data_.path() + "/data"; }

  // GET or PUT of a loopback inspection path; the body parsed as JSON.
  std::pair<int, json> Dev(const std::string& path, const std::string& method = "GET",
                           std::optional<std::string> body = std::nullopt) const {
    backend::HttpRequest req;
    req.Method = method;
    req.URL = url_ + path;
    if (body) {
      req.Body = *body;
      req.Headers.push_back("Content-Type: application/json");
    }
    // Only a request that got no answer throws here. An HTTP error status is returned to the
    // caller with its body, which must be JSON too, since parse throws on anything else.
    auto r = backend::DoHTTP(req);
    if (!r) throw std::runtime_error(r.error().Message());
    return {r->Status, json::parse(r->Body)};
  }

  // The stored session once pred holds for it (the socket's events are stored by the
  // backend's own loop, after our writes have returned).
  json SessionWhen(const std::string& id, const std::function<bool(const json&)>& pred) const {
    json last;
    // 3000 tries with 10 ms between them give the backend at least 30 seconds. Giving up records a
    // failure but does not end the test: the caller gets the last answer and its own checks go on
    // with it.
    for (int i = 0; i < 3000; i++) {
      auto [status, j] = Dev("/dev/sessions/" + id);
      // pred runs only on a 200 answer, so it may rely on the shape of a stored session and need
      // not handle an error body.
      if (status == 200 && pred(j)) return j;
      last = j;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "gave up waiting; last answer: " << last.dump(2);
    return last;
  }

 private:
  testing::TempDir data_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
};

// Sends the form, when given, as an already encoded body. A request without an answer is recorded
// as a failure and yields a default response, so callers need no error path of their own.
backend::HttpResponse fetch(const std::string& url, const std::string& method = "GET",
                            std::optional<std::string> form = std::nullopt) {
  backend::HttpRequest req;
  req.Method = method;
  req.URL = url;
  if (form) {
    req.Body = *form;
    req.Headers.push_back("Content-Type: application/x-www-form-urlencoded");
  }
  auto r = backend::DoHTTP(req);
  EXPECT_TRUE(r) << url << ": " << r.error().Message();
  return r ? *r : backend::HttpResponse{};
}

std::string header(const backend::HttpResponse& r, std::string_view name) {
  for (const auto& line : r.HeaderLines) {
    // Requiring the colon right after the name keeps "Location" from matching a longer name that
    // begins the same way. The names are compared without regard to case, as HTTP demands, and the
    // first matching line wins.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      auto v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of("\r\n ") + 1);
      return v;
    }
  }
  return "";
}

std::string queryEscape(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and a plain char may be
  // negative for bytes above 0x7F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A "browser" for the sign-in: loads the page, presses its one button when there is one (the
// form posts the call-back back to the page), and follows the redirect to our call-back.
struct Browser {
  std::vector<int> statuses;  // page, [form post], call-back
  std::string callbackPage;

  // Follows each step by hand, so that every status is recorded. A 200 means there is a button to
  // press; any other status goes straight to the Location check. One click therefore leaves three
  // statuses and automatic approval two.
  Result<void> Open(const std::string& url) {
    auto page = fetch(url);
    statuses.push_back(page.Status);
    if (page.Status == 200) {
      static const std::regex cbField(R"re(name="cb" value="([^"]+)")re");
      std::smatch m;
      if (!std::regex_search(page.Body, m, cbField)) return Error("sign-in page has no form");
      const std::string origin = url.substr(0, url.find("/auth/app"));
      page = fetch(origin + "/auth/app", "POST", "cb=" + queryEscape(m[1].str()));
      statuses.push_back(page.Status);
    }
    const std::string location = header(page, "Location");
    if (location.empty()) return Error("sign-in page did not redirect");
    auto cb = fetch(location);
    statuses.push_back(cb.Status);
    callbackPage = cb.Body;
    return Ok();
  }

  auth::SignInOptions Options() {
    auth::SignInOptions o;
    // The callback holds a pointer to this Browser, so the object must stay in place and alive
    // until the sign-in has returned.
    o.open = [this](const std::string& url) { return Open(url); };
    o.wait = 60s;
    return o;
  }
};

// Fills n bytes from a xorshift generator with a fixed seed, so each run uploads the same content
// and a lost, repeated or reordered block shows up in the comparison. The seed must not be zero,
// because xorshift would then give only zeros.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A 1×1 PNG, as the helper's screenshots are PNG.
const std::string kPNG = [] {
  const unsigned char b[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
      0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8,
      0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x02, 0x01, 0xa0, 0xf3, 0xb5, 0xd5, 0x00, 0x00,
      0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the data contains zero bytes, at the first of which a
  // plain C-string conversion would stop.
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}();

class DevBackendTest : public ::testing::Test {
 protected:
  // Set before the test body runs, so it is in place for the requests made here and is also
  // inherited by the backend process. By the usual convention, * exempts every host from proxying,
  // which keeps loopback traffic off a configured proxy.
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  testing::TempDir dir;

  // Signs in through the browser flow and gives a client with the token.
  std::shared_ptr<backend::Client> SignIn(const DevBackend& be) {
    Browser browser;
    auto r = auth::SignInWithBrowser({}, be.URL(), browser.Options());
    if (!r) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is added
      // by hand and null is returned. Tests must check the pointer before they use it.
      ADD_FAILURE() << r.error().Message();
      return nullptr;
    }
    return backend::NewClient(be.URL(), r->Token);
  }
};

TEST_F(DevBackendTest, BrowserSignInWithOneClickAndAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<int> statuses;
  };
  // The expected statuses tell the two flows apart: page, form post and call-back with one click,
  // but only the redirect and the call-back when the backend approves at once.
  const Case cases[] = {
      {"one click", {"--user-email", "ann@example.com"}, {200, 303, 200}},
      {"auto-approve", {"--auto-approve", "--user-email", "ann@example.com"}, {302, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevBackend be(c.flags);
    Browser browser;
    auto r = auth::SignInWithBrowser({}, be.URL(), browser.Options());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Email, "ann@example.com");
    EXPECT_EQ(browser.statuses, c.statuses);
    EXPECT_EQ(browser.callbackPage, auth::SignedInPage());

    auto me = backend::NewClient(be.URL(), r->Token)->Me();
    ASSERT_TRUE(me) << me.error().Message();
    EXPECT_EQ(me->Email, "ann@example.com");
    EXPECT_FALSE(me->ID.empty());
    EXPECT_FALSE(me->Name.empty());

    // One extra character makes the token unknown. The error must name the request and carry the
    // backend's body word for word.
    auto wrong = backend::NewClient(be.URL(), r->Token + "x")->Me();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(), R"(backend: GET /api/app/me HTTP 401: {"error":"unauthorized"})");
  }
}

TEST_F(DevBackendTest, ARecordingFromProjectToFinishedUploadIsStoredAsSent) {
  DevBackend be({"--auto-approve"});
  auto c = SignIn(be);
  ASSERT_TRUE(c);

  // Each DevBackend has its own data folder, so a list that is not empty here would mean that
  // state leaked in from elsewhere.
  auto none = c->ListProjects();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // The quotes, line break, ampersand and angle brackets must survive JSON encoding on the way out
  // and decoding on the way back.
  auto project = c->CreateProject("Q&A <web>", "line\n\"two\"");
  ASSERT_TRUE(project) << project.error().Message();
  EXPECT_EQ(project->Name, "Q&A <web>");
  auto projects = c->ListProjects();
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].ID, project->ID);

  auto scenario = c->CreateScenario(project->ID, "Checkout");
  ASSERT_TRUE(scenario) << scenario.error().Message();
  auto scenarios = c->ListScenarios(project->ID);
  ASSERT_TRUE(scenarios);
  ASSERT_EQ(scenarios->size(), 1u);
  EXPECT_EQ((*scenarios)[0].Name, "Checkout");
  EXPECT_EQ((*scenarios)[0].ID, scenario->ID);

  auto session = c->CreateSession(scenario->ID, "qa", std::nullopt);
  ASSERT_TRUE(session) << session.error().Message();
  const std::string id = session->ID;
  EXPECT_TRUE(session->WsURL.starts_with("ws://127.0.0.1:")) << session->WsURL;

  // These two calls take no session id: they go to the session whose socket CreateSession opened,
  // so the client has to have a session by now.
  ASSERT_TRUE(c->SendPaused());
  ASSERT_TRUE(c->SendResumed());
  ASSERT_TRUE(c->SendMarker(id, 2.5));
  ASSERT_TRUE(c->SendScreenshot(id, 0, base64::EncodeStd(kPNG), 3.25));
  // This text is checked twice below: unchanged in the stored event, and HTML-escaped on the
  // review page.
  ASSERT_TRUE(c->SendConsoleLog(id, "error", "boom <b>&\u2028", "http://app.test/x.js", 12, "javascript",
                                1700000000.5));
  ASSERT_TRUE(c->SendNetworkRequest(id, "GET", "http://app.test/api?k=[REDACTED]", "Fetch", 0,
                                    std::string("application/json"), 84.5, false, std::nullopt,
                                    {{"accept", "*/*"}}, {}, 1234, 55.5));

  auto up = c->RequestUploadURL(id);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(up->URL.starts_with(be.URL() + "/uploads/")) << up->URL;
  // 1,048,583 bytes, seven more than 1 MiB, so a transfer in power-of-two blocks has to end with a
  // partial one.
  const std::string video = pattern((1 << 20) + 7);
  const std::string path = dir.path() + "/rec.mp4";
  testing::WriteFile(path, video);
  std::int64_t lastSent = 0, lastTotal = 0;
  auto uploaded = backend::UploadVideo(up->URL, path, {backend::WithProgress([&](std::int64_t s, std::int64_t t) {
                                          lastSent = s;
                                          lastTotal = t;
                                        })});
  ASSERT_TRUE(uploaded) << uploaded.error().Message();
  EXPECT_EQ(lastSent, static_cast<std::int64_t>(video.size()));
  EXPECT_EQ(lastTotal, static_cast<std::int64_t>(video.size()));
  // An upload URL works once: the second attempt with the same file is answered with 404.
  auto again = backend::UploadVideo(up->URL, path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "upload: HTTP 404");

  auto confirmed = c->ConfirmVideoUploaded(id, up->Key);
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  // Comes last because finishing also ends the socket; the end of this test shows that later
  // events are refused.
  auto finished = c->MarkFinished(id, 65.5);
  ASSERT_TRUE(finished) << finished.error().Message();

  // Both conditions are needed: the seven events sent above must be stored and the socket's close
  // must be recorded, since closeCode is checked below. The event count is tested first, so the
  // connection is looked at only once events have arrived.
  const json stored = be.SessionWhen(id, [](const json& j) {
    return j["events"].size() == 7 && !j["session"]["connections"][0]["closeCode"].is_null();
  });
  const json& s = stored["session"];
  EXPECT_EQ(s["scenarioId"], scenario->ID);
  EXPECT_EQ(s["projectId"], project->ID);
  EXPECT_TRUE(s["appUrl"].is_null());
  EXPECT_EQ(s["captureKind"], "display");
  EXPECT_EQ(s["captureLabel"], "Display 1");
  EXPECT_EQ(s["mode"], "qa");
  EXPECT_EQ(s["status"], "finished");
  EXPECT_EQ(s["durationSeconds"], 65.5);
  // A single connection shows that the client sent all its events over one socket, without
  // reconnecting.
  EXPECT_EQ(s["connections"].size(), 1u);
  EXPECT_EQ(s["connections"][0]["closeCode"], 1000);
  EXPECT_EQ(s["video"]["key"], up->Key);
  EXPECT_EQ(s["video"]["size"], video.size());
  EXPECT_FALSE(s["video"]["confirmedAt"].is_null());

  std::vector<std::string> types;
  for (const auto& e : stored["events"]) types.push_back(e["data"]["type"]);
  // The stored order must equal the order of the calls above, and the indexes into ev below depend
  // on it.
  EXPECT_EQ(types, (std::vector<std::string>{"paused", "resumed", "marker", "screenshot", "console_log",
                                             "network_request", "finished"}));
  const json& ev = stored["events"];
  EXPECT_EQ(ev[0]["data"], json::parse(R"({"type":"paused"})"));
  EXPECT_EQ(ev[2]["data"]["payload"]["timestamp"], 2.5);
  EXPECT_EQ(ev[2]["data"]["payload"]["sessionId"], id);
  EXPECT_TRUE(ev[2]["data"]["payload"]["note"].is_null());
  const json& shot = ev[3]["data"]["payload"];
  EXPECT_EQ(shot["sequenceNumber"], 0);
  EXPECT_EQ(shot["timestamp"], 3.25);
  EXPECT_EQ(shot["imageBase64"], base64::EncodeStd(kPNG));
  EXPECT_EQ(shot["id"].get<std::string>().size(), 36u);
  const json& log = ev[4]["data"]["payload"];
  EXPECT_EQ(log["text"], "boom <b>&\u2028");
  EXPECT_EQ(log["lineNumber"], 12);
  EXPECT_EQ(log["timestamp"], 1700000000.5);
  const json& net = ev[5]["data"]["payload"];
  EXPECT_EQ(net["status"], 0);
  EXPECT_EQ(net["durationMs"], 84.5);
  EXPECT_EQ(net["requestHeaders"], json::parse(R"({"accept":"*/*"})"));
  // The empty set of response headers passed above is left out of the message altogether, not sent
  // as an empty object.
  EXPECT_FALSE(net.contains("responseHeaders"));
  EXPECT_EQ(net["responseSize"], 1234);
  EXPECT_EQ(ev[6]["data"], json::parse(R"({"type":"finished","durationSeconds":65.5})"));

  // The video as stored, the screenshot as an image, and the review page.
  EXPECT_EQ(fetch(be.URL() + "/sessions/" + id + "/video").Body, video);
  // The 4 matches the screenshot's place among the events counted from 1; in the zero-based array
  // above it is ev[3].
  auto image = fetch(be.URL() + "/sessions/" + id + "/screenshots/4");
  EXPECT_EQ(image.Body, kPNG);
  EXPECT_EQ(header(image, "Content-Type"), "image/png");
  auto review = fetch(be.URL() + "/sessions/" + id + "/review");
  EXPECT_EQ(review.Status, 200);
  EXPECT_NE(review.Body.find("<video"), std::string::npos);
  // The markup in the console text must appear escaped, so that the page shows it as text and does
  // not render it.
  EXPECT_NE(review.Body.find("boom &lt;b&gt;&amp;"), std::string::npos);

  // After the finished event the socket is gone; the next session gets a new one.
  auto late = c->SendMarker(id, 9);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "backend: SendEvent: no active WebSocket");
}

TEST_F(DevBackendTest, DeletingASessionRemovesItsEventsAndVideo) {
  DevBackend be({"--auto-approve"});
  auto c = SignIn(be);
  ASSERT_TRUE(c);
  auto project = c->CreateProject("P", "");
  ASSERT_TRUE(project);
  auto scenario = c->CreateScenario(project->ID, "S");
  ASSERT_TRUE(scenario);
  auto first = c->CreateSession(scenario->ID, "design", std::string("http://app.test/"));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(c->SendPaused());
  auto up = c->RequestUploadURL(first->ID);
  ASSERT_TRUE(up);
  testing::WriteFile(dir.path() + "/v.mp4", "partial video");
  ASSERT_TRUE(backend::UploadVideo(up->URL, dir.path() + "/v.mp4"));

  // Waits until the paused event is stored, so the deletion has both an event and a video to
  // remove.
  auto stored = be.SessionWhen(first->ID, [](const json& j) { return j["events"].size() == 1; });
  EXPECT_EQ(stored["session"]["mode"], "design");
  EXPECT_EQ(stored["session"]["appUrl"], "http://app.test/");
  const auto folder = std::filesystem::path(be.DataDir()) / "sessions" / first->ID;
  // The file is already on disk although the upload was never confirmed, so deletion has to handle
  // unconfirmed videos as well.
  EXPECT_TRUE(std::filesystem::exists(folder / "video.mp4"));

  auto deleted = c->DeleteSession(first->ID);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // A deleted session answers 404 but still describes what was removed, which Dev can return
  // because it passes error statuses through.
  auto [status, gone] = be.Dev("/dev/sessions/" + first->ID);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(gone["deleted"]["id"], first->ID);
  EXPECT_EQ(gone["deleted"]["hadVideo"], true);
  EXPECT_FALSE(std::filesystem::exists(folder));

  auto twice = c->DeleteSession(first->ID);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            R"(backend: DeleteSession HTTP 404: {"error":"session not found"})");
  auto confirm = c->ConfirmVideoUploaded(first->ID, up->Key);
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().Message(),
            R"(backend: video-uploaded HTTP 404: {"error":"session not found"})");

  // A new session after the deletion gets its own socket and events.
  auto second = c->CreateSession(scenario->ID, "qa", std::nullopt);
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE(c->SendMarker(second->ID, 1));
  ASSERT_TRUE(c->MarkFinished(second->ID, 1.5));
  auto next = be.SessionWhen(second->ID, [](const json& j) { return j["events"].size() == 2; });
  EXPECT_EQ(next["events"][1]["data"]["type"], "finished");
}

TEST_F(DevBackendTest, RefusalsReachTheClientWithTheBackendsAnswer) {
  // The fault is limited to the upload-url call, so the project, scenario and session needed to
  // reach it can still be created.
  DevBackend be({"--auto-approve", "--fail", "upload-url=503"});
  auto c = SignIn(be);
  ASSERT_TRUE(c);
  auto missing = c->ListScenarios("no-such-project");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            R"(backend: GET /api/app/projects/no-such-project/scenarios HTTP 404: {"error":"project not found"})");
  auto noScenario = c->CreateSession("no-such-scenario", "qa", std::nullopt);
  ASSERT_FALSE(noScenario);
  EXPECT_EQ(noScenario.error().Message(),
            R"(backend: CreateSession HTTP 404: {"error":"scenario not found"})");

  auto project = c->CreateProject("P", "");
  ASSERT_TRUE(project);
  auto scenario = c->CreateScenario(project->ID, "S");
  ASSERT_TRUE(scenario);
  auto session = c->CreateSession(scenario->ID, "qa", std::nullopt);
  ASSERT_TRUE(session);
  auto refused = c->RequestUploadURL(session->ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(backend: upload-url HTTP 503: {"error":"injected failure of upload-url"})");

  // Faults can be changed while the backend runs: the socket refused at creation.
  EXPECT_EQ(be.Dev("/dev/faults", "PUT", R"({"session-socket":500})").first, 200);
  // The backend now refuses the socket, and CreateSession must report that as its own failure and
  // not return a session that cannot send events. Only the start of the message is compared.
  auto noSocket = c->CreateSession(scenario->ID, "qa", std::nullopt);
  ASSERT_FALSE(noSocket);
  EXPECT_TRUE(noSocket.error().Message().starts_with("backend: open session WebSocket: "))
      << noSocket.error().Message();
}

}  // namespace
}  // namespace tavro
