// A stop ends a WinHTTP call at once, also while WinHTTP itself is stuck (wine's does not end
// an operation whose handle is closed): the call waits on its own operation, not inside it.
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "backend/http.h"
#include "peer/test_peer.h"
#include "support/test_env.h"

namespace tavro::backend {
namespace {

using namespace std::chrono_literals;
using testing::PeerReply;
using testing::RecordedRequest;
using testing::TestPeer;

struct LongStalls {
  Timeouts before = CurrentTimeouts();
  LongStalls() {
    Timeouts t = before;
    t.Stall = 60s;
    t.UploadStall = 60s;
    SetTimeouts(t);
  }
  ~LongStalls() { SetTimeouts(before); }
};

// The peer has the request (its headers) once this returns true.
bool waitRequests(const TestPeer& peer, std::size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (peer.Requests().size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HttpStop, AStopEndsACallTheBackendNeverAnswersOrNeverReads) {
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  LongStalls stalls;
  TestPeer peer([](const RecordedRequest&) {
    PeerReply r;
    r.action = PeerReply::Action::kHang;
    return r;
  });
  const struct {
    const char* name;
    bool streamed;  // a body far larger than the socket buffers, which the peer never reads
  } cases[] = {{"no answer", false}, {"body never read", true}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    HttpRequest req;
    req.Method = c.streamed ? "PUT" : "GET";
    req.URL = peer.URL() + "/hang";
    req.Stop = stop.get_token();
    if (c.streamed) {
      req.StreamLength = 1ll << 30;
      req.Stream = [](std::span<char> buf) -> Result<std::size_t> { return buf.size(); };
    }
    auto call = std::async(std::launch::async, [&] { return DoHTTP(req); });
    ASSERT_TRUE(waitRequests(peer, ++seen));
    EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout) << "the call should wait for the answer";
    stop.request_stop();
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready) << "a stop must not wait for the 60 s stall limit";
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "context canceled");
  }
}

}  // namespace
}  // namespace tavro::backend
