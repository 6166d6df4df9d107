// REST calls against a loopback peer: what goes on the wire and how answers are read.
#include "backend/client.h"

#include <atomic>

#include <gtest/gtest.h>

#include "backend/http.h"
#include "peer/routes.h"
#include "peer/test_peer.h"
#ifndef _WIN32
#include "support/open_fds.h"
#endif
#include "support/test_env.h"

namespace tavro::backend {
namespace {

using testing::JSONReply;
using testing::PeerReply;
using testing::RecordedRequest;
using testing::Routes;
using testing::TestPeer;

// Fixture for the REST tests: a loopback peer answers from routes, and the client talks to it with
// a fixed token. Member order matters. The proxy setting comes first so that it covers every
// request, routes must exist before the peer takes their handler, and the peer must be up before
// its URL goes to the client. Tests add routes after the peer is built, so the handler has to see
// later changes.
class ClientTest : public ::testing::Test {
 protected:
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  Routes routes;
  TestPeer peer{routes.Handler()};
  std::shared_ptr<Client> client = NewClient(peer.URL(), "tok-secret");

  RecordedRequest only() {
    auto reqs = peer.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs[0];
  }
};

// One row of the wire table: a client call, the request it must produce and the reply that lets it
// succeed.
struct WireCase {
  const char* name;
  // Calls return different types, so each row wraps its call and drops the decoded value, leaving
  // only success or failure to check.
  std::function<Result<void>(Client&)> call;
  const char* method;
  const char* target;
  const char* body;  // nullptr: no body and no Content-Type
  PeerReply reply;
};

// Windows children inherit only the handles they are given (the platform's process half).
#ifndef _WIN32
TEST(HttpClient, ConnectionsAreCloseOnExec) {
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  // The handler needs the port, but the peer is constructed from the handler. The port therefore
  // starts at 0 and is stored below, before DoHTTP sends the first request.
  std::atomic<int> port{0};
  std::string seen;  // the client's sockets while the request is served
  TestPeer p([&](const RecordedRequest&) {
    // Sampled inside the handler because the client is then still waiting for its answer, so its
    // connection must be open. After DoHTTP returns there may be nothing left to list.
    seen = testing::SocketsOnPort(port.load(), testing::Side::kClient);
    return JSONReply("{}");
  });
  port = p.Port();
  HttpRequest req;
  req.URL = p.URL() + "/x";
  auto r = DoHTTP(req);
  ASSERT_TRUE(r) << r.error().Message();
  // Without this check an empty listing would pass the next one, since it holds no "!" mark
  // either.
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.find('!'), std::string::npos) << "inheritable: " << seen;
}
#endif

TEST_F(ClientTest, EveryCallSendsItsMethodPathHeadersAndBody) {
  const WireCase cases[] = {
      {"Me", [](Client& c) -> Result<void> { TRY(c.Me()); return Ok(); },
       "GET", "/api/app/me", nullptr, JSONReply(R"({"id":"u1","email":"a@b","name":"A"})")},
      {"ListProjects", [](Client& c) -> Result<void> { TRY(c.ListProjects()); return Ok(); },
       "GET", "/api/app/projects", nullptr, JSONReply("[]")},
      {"ListScenarios", [](Client& c) -> Result<void> { TRY(c.ListScenarios("p-1")); return Ok(); },
       "GET", "/api/app/projects/p-1/scenarios", nullptr, JSONReply("[]")},
      {"CreateProject",
       [](Client& c) -> Result<void> { TRY(c.CreateProject("Q&A <web>", "line\n\"two\"")); return Ok(); },
       "POST", "/api/app/projects",
       R"({"name":"Q\u0026A \u003cweb\u003e","description":"line\n\"two\""})", JSONReply("{}", 201)},
      {"CreateScenario", [](Client& c) -> Result<void> { TRY(c.CreateScenario("p-1", "Login")); return Ok(); },
       "POST", "/api/app/projects/p-1/scenarios", R"({"name":"Login","description":""})",
       JSONReply("{}")},
      {"RequestUploadURL", [](Client& c) -> Result<void> { TRY(c.RequestUploadURL("s-1")); return Ok(); },
       "POST", "/api/app/sessions/s-1/upload-url", R"({"contentType":"video/mp4"})",
       JSONReply(R"({"url":"http://x/y","key":"k"})")},
      {"ConfirmVideoUploaded", [](Client& c) { return c.ConfirmVideoUploaded("s-1", "videos/k.mp4"); },
       "POST", "/api/app/sessions/s-1/video-uploaded", R"({"key":"videos/k.mp4"})",
       PeerReply{204, "", ""}},
      {"DeleteSession", [](Client& c) { return c.DeleteSession("s-1"); },
       "DELETE", "/api/app/sessions/s-1", nullptr, PeerReply{204, "", ""}},
  };
  // Each row gets its own peer, so the count of one request below covers that row alone and also
  // catches a call that sends twice.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestPeer p;
    Routes r;
    // Route keys are the method, a space and the target, for example "GET /api/app/me".
    r.Set(std::string(tc.method) + " " + tc.target, tc.reply);
    p.SetHandler(r.Handler());
    auto c = NewClient(p.URL(), "tok-secret");
    auto res = tc.call(*c);
    ASSERT_TRUE(res) << res.error().Message();
    auto reqs = p.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, tc.method);
    EXPECT_EQ(reqs[0].Target, tc.target);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-secret");
    // A call without a body must leave Content-Type out altogether; an empty header value would
    // not do.
    if (tc.body == nullptr) {
      EXPECT_EQ(reqs[0].Body, "");
      EXPECT_FALSE(reqs[0].Header("Content-Type"));
    } else {
      EXPECT_EQ(reqs[0].Body, tc.body);
      EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
      // The length counts the escaped bytes actually sent, so {"contentType":"video/mp4"} must
      // announce 27.
      EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(std::string(tc.body).size()));
    }
  }
}

TEST_F(ClientTest, AnswersDecodeIgnoringExtraKeysAndTrailingData) {
  // The decoder reads one JSON value and stops: the unknown "extra" object is skipped and the text
  // after the closing brace is not an error.
  routes.Set("GET /api/app/me", JSONReply(R"({"email":"a@b.c","name":"Ann","extra":{"x":[1]}} trailing)"));
  // A null in place of the list counts as success with no elements.
  routes.Set("GET /api/app/projects", JSONReply("null"));
  routes.Set("GET /api/app/projects/p1/scenarios",
             JSONReply(R"([{"id":"s1","name":"One"},{"id":"s2","name":null,"more":1}])"));
  routes.Set("POST /api/app/sessions/s1/upload-url", JSONReply(R"({"url":"https://store/v?sig=1","key":"v/1"})"));

  auto me = client->Me();
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->ID, "");  // missing key: empty
  EXPECT_EQ(me->Email, "a@b.c");
  EXPECT_EQ(me->Name, "Ann");

  auto projects = client->ListProjects();
  ASSERT_TRUE(projects);
  EXPECT_TRUE(projects->empty());

  auto scenarios = client->ListScenarios("p1");
  ASSERT_TRUE(scenarios);
  // Fatal on a wrong size, because the next lines index element 1.
  ASSERT_EQ(scenarios->size(), 2u);
  EXPECT_EQ((*scenarios)[1].ID, "s2");
  // An explicit null leaves the field empty, just as a missing key does.
  EXPECT_EQ((*scenarios)[1].Name, "");

  auto up = client->RequestUploadURL("s1");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->URL, "https://store/v?sig=1");
  EXPECT_EQ(up->Key, "v/1");
}

// Error texts come in two styles. The GET calls name method and path, while the others use a fixed
// label such as "CreateProject" or "video-uploaded". A refused status adds its number and the body
// text; a bad body adds the decoder's reason.
TEST_F(ClientTest, FailuresCarryTheirMessages) {
  routes.Set("GET /api/app/projects/p-9/scenarios", PeerReply{404, "application/json", R"({"error":"no project"})"});
  // 204 passes as a success status, so the failure comes only from decoding the empty body and
  // reads "EOF" rather than "HTTP 204".
  routes.Set("GET /api/app/me", PeerReply{204, "", ""});
  // The id is a number where a string is required. Only the start of the message is compared
  // below, up to "json: ", so the decoder's own wording stays free.
  routes.Set("GET /api/app/projects", JSONReply(R"([{"id":5}])"));
  // The newline at the end of the body must not reach the message: "bad token\n" is reported as
  // "bad token".
  routes.Set("POST /api/app/projects", PeerReply{401, "text/plain", "bad token\n"});
  routes.Set("POST /api/app/sessions/s1/video-uploaded", PeerReply{500, "text/plain", "oops"});
  routes.Set("DELETE /api/app/sessions/s1", PeerReply{409, "text/plain", "busy"});

  auto sc = client->ListScenarios("p-9");
  ASSERT_FALSE(sc);
  // An error body is quoted as it arrived, even when it is JSON; the client does not pick out its
  // "error" field.
  EXPECT_EQ(sc.error().Message(),
            "backend: GET /api/app/projects/p-9/scenarios HTTP 404: {\"error\":\"no project\"}");

  auto me = client->Me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Message(), "backend: decode GET /api/app/me response: EOF");

  auto pr = client->ListProjects();
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error().Message().starts_with("backend: decode GET /api/app/projects response: json: "))
      << pr.error().Message();

  auto cp = client->CreateProject("n", "d");
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().Message(), "backend: CreateProject HTTP 401: bad token");

  auto cv = client->ConfirmVideoUploaded("s1", "k");
  ASSERT_FALSE(cv);
  EXPECT_EQ(cv.error().Message(), "backend: video-uploaded HTTP 500: oops");

  auto del = client->DeleteSession("s1");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "backend: DeleteSession HTTP 409: busy");

  // A decoding call answered 204 fails on its empty body.
  routes.Set("POST /api/app/projects/p1/scenarios", PeerReply{204, "", ""});
  auto cs = client->CreateScenario("p1", "x");
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().Message(), "backend: decode CreateScenario response: EOF");
}

TEST_F(ClientTest, BuildAndTransportFailures) {
  // NewClient does not report a bad base URL. It still returns a client, and each call then fails
  // while building its request.
  auto bad = NewClient("::not a url", "tok-secret");
  auto me = bad->Me();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Message().starts_with("backend: build GET /api/app/me: ")) << me.error().Message();
  auto del = bad->DeleteSession("s");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Message().starts_with("backend: build DeleteSession request: "));

  // A port nobody listens on (a peer that has gone).
  std::string url;
  {
    // The inner scope shuts this peer down and keeps only its URL, which gives a well-formed
    // address that should refuse connections.
    TestPeer gone;
    url = gone.URL();
  }
  auto down = NewClient(url, "tok-secret");
  auto cp = down->CreateProject("n", "");
  ASSERT_FALSE(cp);
  // "HTTP: " with no number marks a transport failure; an answered request would read "HTTP 401: "
  // instead.
  EXPECT_TRUE(cp.error().Message().starts_with("backend: CreateProject HTTP: ")) << cp.error().Message();
  auto sc = down->ListScenarios("p");
  ASSERT_FALSE(sc);
  EXPECT_TRUE(sc.error().Message().starts_with("backend: GET /api/app/projects/p/scenarios HTTP: "));
  // Error messages may end up in logs, so neither build nor transport failures may quote the
  // bearer token.
  for (const auto& e : {me.error(), del.error(), cp.error(), sc.error()}) {
    EXPECT_EQ(e.Message().find("tok-secret"), std::string::npos);
  }
}

TEST_F(ClientTest, BaseURLIsAPrefixAndIdsCannotChangeThePath) {
  // The path of the base URL is kept in front of the API path, so "/tenant" must lead the target.
  auto sub = NewClient(peer.URL() + "/tenant", "t");
  (void)sub->Me();
  // Ids from outside go in as one path segment: "/", "?", "#" and dot segments are escaped.
  (void)client->ListScenarios("a/../b?x#y");
  (void)client->DeleteSession("..");
  auto reqs = peer.Requests();
  // The results above are ignored because only the targets matter; these three requests arrive in
  // call order.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "/tenant/api/app/me");
  // Within a longer segment the dots can stay: once "/" is %2F, the ".." is no segment of its own.
  // "?" becomes %3F and "#" becomes %23, so neither starts a query or fragment.
  EXPECT_EQ(reqs[1].Target, "/api/app/projects/a%2F..%2Fb%3Fx%23y/scenarios");
  // An id that is only ".." would otherwise be a parent step, turning /api/app/sessions/.. into
  // /api/app/, so its dots are escaped too.
  EXPECT_EQ(reqs[2].Target, "/api/app/sessions/%2E%2E");
}

}  // namespace
}  // namespace tavro::backend
