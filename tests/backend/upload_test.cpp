// The video PUT against a loopback peer: headers, body bytes, progress, retries and waits.
#include "backend/upload.h"

#include <mutex>

#include <gtest/gtest.h>

#include "peer/test_peer.h"
#include "support/test_env.h"

namespace tavro::backend {
namespace {

using namespace std::chrono_literals;
using testing::PeerReply;
using testing::RecordedRequest;
using testing::TestPeer;

// Builds n bytes from a fixed seed, so a test can call it again with the same length and get the
// expected body back without keeping a copy. Each byte is the top one of the 32-bit state, because
// the low bits of such a generator repeat after short periods.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class UploadTest : public ::testing::Test {
 protected:
  // By common convention "*" turns proxies off for every host, so a proxy set in the environment
  // cannot come between the upload and the loopback peer.
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  testing::TempDir dir;
  std::mutex mu;  // guards waits and progress (the progress call-back runs inside the transfer)
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;

  // Each call writes the same rec.mp4, so a second call in one test replaces the first file.
  std::string file(std::size_t n) {
    std::string path = dir.path() + "/rec.mp4";
    testing::WriteFile(path, pattern(n));
    return path;
  }
  std::vector<UploadOption> opts(bool withProgress = true) {
    // The sleep is recorded instead of slept, so back-off of whole seconds costs no test time.
    // These lambdas hold this and must not outlive the fixture.
    std::vector<UploadOption> o{WithSleepFunc([this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
    })};
    if (withProgress) {
      o.push_back(WithProgress([this](std::int64_t sent, std::int64_t total) {
        std::lock_guard lock(mu);
        progress.emplace_back(sent, total);
      }));
    }
    return o;
  }
  // Resets the first `resets` PUTs after 256 KiB of body, then answers 200.
  static TestPeer::Handler resetting(int resets) {
    // Copies of the handler share this counter, and it is atomic because handlers run on the
    // peer's connection threads. fetch_add gives the old value: with resets = 3, calls 0, 1 and 2
    // are reset and the fourth is answered.
    auto count = std::make_shared<std::atomic<int>>(0);
    return [count, resets](const RecordedRequest&) {
      if (count->fetch_add(1) < resets) {
        PeerReply r;
        r.action = PeerReply::Action::kResetMidBody;
        r.ResetAfter = 256 * 1024;
        return r;
      }
      return PeerReply{200, "text/plain", ""};
    };
  }
};

TEST_F(UploadTest, OnePutWithTheFileLengthAndTypeAndNoToken) {
  // 3145745 bytes: the odd 17 keep the length off any power-of-two buffer size, so the last chunk
  // is a partial one.
  const std::size_t n = 3 * 1024 * 1024 + 17;
  const std::string path = file(n);
  TestPeer peer([](const RecordedRequest&) { return PeerReply{200, "application/xml", "<ok/>"}; });
  auto r = UploadVideo(peer.URL() + "/bucket/v.mp4?X-Sig=abc%2F1", path, opts());
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  // The escaped slash must arrive still escaped, since changing a signed URL would spoil its
  // signature.
  EXPECT_EQ(reqs[0].Target, "/bucket/v.mp4?X-Sig=abc%2F1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "video/mp4");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(n));
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_FALSE(reqs[0].Header("Transfer-Encoding"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary.
  EXPECT_TRUE(reqs[0].Body == pattern(n));
  EXPECT_TRUE(waits.empty());
  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t(n), std::int64_t(n)));
}

TEST_F(UploadTest, AnAnswerOutside2xxIsFinal) {
  const std::string path = file(1000);
  TestPeer peer([](const RecordedRequest&) { return PeerReply{500, "text/plain", "storage down"}; });
  auto r = UploadVideo(peer.URL() + "/v", path, opts());
  ASSERT_FALSE(r);
  // A 500 is an answer, not a send failure, so there is one request and no wait.
  EXPECT_EQ(r.error().Message(), "upload: HTTP 500");
  EXPECT_EQ(peer.Requests().size(), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(UploadTest, SendFailuresAreRetriedWithGrowingWaitsAndProgressRestarts) {
  // Far more than the 256 KiB taken before a reset, so much of the body is still unsent when the
  // connection breaks.
  const std::size_t n = 16 * 1024 * 1024;
  const std::string path = file(n);
  TestPeer peer(resetting(3));
  auto r = UploadVideo(peer.URL() + "/v", path, opts());
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reqs[i].Reset);
  EXPECT_TRUE(reqs[3].Body == pattern(n));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  // A new attempt counts from the start again, so its first report is not above the last one of
  // the attempt before. Three resets therefore show as three drops.
  int restarts = 0;
  for (std::size_t i = 1; i < progress.size(); ++i) {
    if (progress[i].first <= progress[i - 1].first) ++restarts;
    EXPECT_EQ(progress[i].second, std::int64_t(n));
  }
  EXPECT_EQ(restarts, 3);
  EXPECT_EQ(progress.back().first, std::int64_t(n));
}

TEST_F(UploadTest, FiveSendFailuresGiveTheLastError) {
  const std::string path = file(16 * 1024 * 1024);
  TestPeer peer(resetting(100));
  auto r = UploadVideo(peer.URL() + "/v", path, opts(false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("upload attempt 5/5: PUT: ")) << r.error().Message();
  EXPECT_EQ(peer.Requests().size(), 5u);
  // Five attempts have four gaps, so nothing is slept after the last failure.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
}

TEST_F(UploadTest, NothingIsSentForAMissingFileOrABadURL) {
  // The peer is here only to show that no request reaches it.
  TestPeer peer;
  auto missing = UploadVideo(peer.URL() + "/v", dir.path() + "/none.mp4", opts());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("upload: open file: ")) << missing.error().Message();
  auto bad = UploadVideo("ftp://127.0.0.1/v", file(10), opts());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("upload: build request: ")) << bad.error().Message();
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_TRUE(waits.empty());
}

TEST_F(UploadTest, AnEmptyFileIsAZeroLengthPutWithoutProgress) {
  const std::string path = file(0);
  // 201 rather than 200 shows that other 2xx answers count as success too.
  TestPeer peer([](const RecordedRequest&) { return PeerReply{201, "", ""}; });
  auto r = UploadVideo(peer.URL() + "/v", path, opts());
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].Body, "");
  EXPECT_TRUE(progress.empty());
}

}  // namespace
}  // namespace tavro::backend
