// The hand-over queue against a loopback backend: retries with growing waits until the upload
// lands, the same calls in the same order as a stop (upload URL, PUT, confirmation, then
// "finished"), 404/410 ending the retries, waiting for a token, and recovery at start-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http.h"
#include "child.h"
#include "peer/test_peer.h"
#include "recordings/disk.h"
#include "recordings/queue.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;
using recordings::Record;
using recordings::State;

// The backend's answers: the upload URL and the confirmation answer each status in turn, the
// last one repeating.
struct Backend {
  std::mutex mu;  // guards the fields below
  std::vector<int> uploadURL{200}, confirm{200};
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> calls;
  std::size_t urlCalls = 0, confirmCalls = 0;

  TestPeer peer{[this](const RecordedRequest& r) { return answer(r); }};

  PeerReply answer(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    calls.emplace_back(r.Method + " " + r.Target, std::chrono::steady_clock::now());
    auto next = [](std::vector<int>& v, std::size_t& n) { return v[std::min(n++, v.size() - 1)]; };
    if (r.Target.ends_with("/upload-url")) {
      const int st = next(uploadURL, urlCalls);
      if (st != 200) return {.Status = st, .Body = R"({"error":"no"})"};
      return {.Body = R"({"url":")" + peer.URL() + R"(/upload/v1","key":"key-1"})"};
    }
    if (r.Target.ends_with("/video-uploaded")) {
      const int st = next(confirm, confirmCalls);
      return {.Status = st, .Body = st == 200 ? "{}" : R"({"error":"session not found"})"};
    }
    if (r.Method == "PUT") return {.Status = 200, .Body = ""};
    return {.Status = 404, .Body = "{}"};
  }
  void answers(std::vector<int> url, std::vector<int> conf) {
    std::lock_guard lock(mu);
    uploadURL = std::move(url);
    confirm = std::move(conf);
    urlCalls = confirmCalls = 0;
  }
  std::size_t confirmations() {
    std::lock_guard lock(mu);
    return confirmCalls;
  }
  std::vector<std::string> callNames() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [c, t] : calls) out.push_back(c);
    return out;
  }
};

// What the queue reported.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "landed sess-1", "gone sess-1", "retry sess-1", "recovered sess-1"
  std::vector<int> counts;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool wait(const std::string& e, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

class QueueTest : public ::testing::Test {
 protected:
  TempDir dir;
  Backend backend;
  Seen seen;
  std::vector<std::string> logged;
  std::mutex logMu;
  std::shared_ptr<recordings::Store> store = std::make_shared<recordings::Store>(dir.path(), [this](const std::string& l) {
    std::lock_guard lock(logMu);
    logged.push_back(l);
  });
  std::atomic<bool> signedIn{true};
  std::atomic<bool> keep{false};
  bool hourFirst = false;  // the first wait an hour long
  std::unique_ptr<recordings::Queue> queue;

  void SetUp() override {
    recordings::QueueConfig cfg;
    cfg.tokenFor = [this](const std::string& origin) -> std::optional<std::string> {
      if (!signedIn || origin != backend.peer.URL()) return std::nullopt;
      return "tok";
    };
    cfg.keepFiles = [this] { return keep.load(); };
    cfg.backoff.waits = {hourFirst ? std::chrono::milliseconds(1h) : 100ms, 200ms};
    recordings::QueueEvents ev;
    ev.landed = [this](const Record& r, bool) { seen.add("landed " + r.SessionID); };
    ev.gone = [this](const Record& r, bool) { seen.add("gone " + r.SessionID); };
    ev.retryFailed = [this](const Record& r, bool) { seen.add("retry " + r.SessionID); };
    ev.recovered = [this](const Record& r) { seen.add("recovered " + r.SessionID); };
    ev.count = [this](int n) {
      std::lock_guard lock(seen.mu);
      seen.counts.push_back(n);
    };
    queue = std::make_unique<recordings::Queue>(store, cfg, ev, [this](const std::string& l) {
      std::lock_guard lock(logMu);
      logged.push_back(l);
    });
  }

  Record record(const std::string& id, const std::string& content = "video bytes") {
    Record r;
    r.SessionID = id;
    r.Origin = backend.peer.URL();
    r.WsURL = backend.peer.WsURL("/api/app/sessions/" + id + "/events");
    r.File = "tavro-" + id + "-1.mp4";
    r.StartedAt = 1000;
    r.Duration = 65.5;
    WriteFile(store->VideoPath(r), content);
    return r;
  }
  static Error httpError(int status) {
    return Error::WithPayload("request upload url: backend: upload-url HTTP " + std::to_string(status),
                              backend::HTTPStatus{status});
  }
};

TEST_F(QueueTest, RetriesWithGrowingWaitsUntilTheUploadLandsThenFinishes) {
  backend.answers({503, 503, 200}, {200});
  queue->Start();
  Record r = record("sess-1");
  queue->Enqueue(r, httpError(503));  // the stop's own attempt failed
  EXPECT_EQ(queue->Waiting(), 1);
  EXPECT_EQ(recordings::Decode(ReadFile(store->RecordPath(r)))->state, State::queued);
  ASSERT_TRUE(seen.wait("landed sess-1"));

  const std::string id = "/api/app/sessions/sess-1";
  EXPECT_EQ(backend.callNames(), (std::vector<std::string>{"POST " + id + "/upload-url", "POST " + id + "/upload-url",
                                                           "POST " + id + "/upload-url", "PUT /upload/v1",
                                                           "POST " + id + "/video-uploaded"}));
  {
    std::lock_guard lock(backend.mu);
    // Waits of 100 ms (after the stop's failure, not measured here), then 100 and 200 ms.
    EXPECT_GE(backend.calls[1].second - backend.calls[0].second, 100ms);
    EXPECT_GE(backend.calls[2].second - backend.calls[1].second, 200ms);
  }
  auto puts = backend.peer.Requests();
  auto put = std::find_if(puts.begin(), puts.end(), [](auto& q) { return q.Method == "PUT"; });
  ASSERT_NE(put, puts.end());
  EXPECT_EQ(put->Body, "video bytes");
  EXPECT_EQ(put->Header("Authorization"), std::nullopt);
  ASSERT_TRUE(backend.peer.WaitClosed(0, 5s));
  auto sockets = backend.peer.Sockets();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].Handshake.Target, "/api/app/sessions/sess-1/events");
  EXPECT_EQ(sockets[0].Handshake.Header("Authorization"), "Bearer tok");
  ASSERT_EQ(sockets[0].Messages.size(), 1u);
  EXPECT_EQ(sockets[0].Messages[0], R"({"type":"finished","durationSeconds":65.5})");
  EXPECT_EQ(sockets[0].CloseCode, 1000);
  EXPECT_FALSE(Exists(store->VideoPath(r)));
  EXPECT_FALSE(Exists(store->RecordPath(r)));
  EXPECT_EQ(queue->Waiting(), 0);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "retry sess-1"), 2);
  EXPECT_EQ(seen.counts.back(), 0);
}

TEST_F(QueueTest, AGoneSessionEndsTheRetriesAndKeepsTheFile) {
  struct Case {
    const char* what;
    int status;
  };
  for (const Case c : {Case{"404 on the confirmation", 404}, Case{"410 on the confirmation", 410}}) {
    const std::string id = "sess-" + std::to_string(c.status);
    backend.answers({200}, {c.status});
    queue->Start();
    Record r = record(id);
    queue->Enqueue(r, httpError(503));
    ASSERT_TRUE(seen.wait("gone " + id)) << c.what;
    auto saved = recordings::Decode(ReadFile(store->RecordPath(r)));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->state, State::gone) << c.what;
    EXPECT_NE(saved->LastError.find("confirm upload: "), std::string::npos) << saved->LastError;
    EXPECT_TRUE(Exists(store->VideoPath(r))) << c.what;
    EXPECT_EQ(queue->Waiting(), 0);
    std::this_thread::sleep_for(400ms);  // longer than every wait: nothing more is tried
    EXPECT_EQ(backend.confirmations(), 1u) << c.what;
  }
  // A stop whose own attempt met 404 queues nothing at all.
  Record r = record("sess-x");
  queue->Enqueue(r, httpError(404));
  EXPECT_EQ(queue->Waiting(), 0);
  EXPECT_EQ(recordings::Decode(ReadFile(store->RecordPath(r)))->state, State::gone);
}

TEST_F(QueueTest, WithoutATokenItWaitsForTheNextSignIn) {
  signedIn = false;
  keep = true;
  queue->Start();
  Record r = record("sess-1");
  queue->Enqueue(r, httpError(503));
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(backend.callNames().empty());
  EXPECT_EQ(queue->Waiting(), 1);
  signedIn = true;
  queue->Wake();
  ASSERT_TRUE(seen.wait("landed sess-1"));
  EXPECT_TRUE(Exists(store->VideoPath(r)));  // kept by preference
  EXPECT_FALSE(Exists(store->RecordPath(r)));
}

TEST_F(QueueTest, RetryNowDoesNotWaitForTheSchedule) {
  hourFirst = true;
  SetUp();
  Record r = record("sess-1");
  queue->Start();
  EXPECT_FALSE(queue->RetryNow());  // nothing waits yet
  queue->Enqueue(r, httpError(503));
  queue->Enqueue(r, httpError(503));  // a second failure of the same recording replaces the first
  EXPECT_EQ(queue->Waiting(), 1);
  ASSERT_TRUE(queue->RetryNow());
  ASSERT_TRUE(seen.wait("landed sess-1", 2s));
}

// The token goes only to a socket on the record's own backend: a record naming another host
// (here the same peer under another name) still uploads, but sends no "finished" there.
TEST_F(QueueTest, TheTokenGoesToNoSocketOffTheBackend) {
  queue->Start();
  Record r = record("sess-1");
  r.WsURL = "ws://localhost:" + std::to_string(backend.peer.Port()) + "/api/app/sessions/sess-1/events";
  queue->Enqueue(r, httpError(503));
  ASSERT_TRUE(queue->RetryNow());
  ASSERT_TRUE(seen.wait("landed sess-1"));
  EXPECT_TRUE(backend.peer.Sockets().empty());
  std::lock_guard lock(logMu);
  EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                         [](const std::string& l) { return l.find("is not on the backend") != std::string::npos; }),
            logged.end());
}

// A take that never finished: at start its file is cut after the last whole fragment, its
// length read from the file, and it is uploaded like any queued one. A take another running
// copy holds is left alone, also after a Restart in that copy re-created its video.
TEST_F(QueueTest, StartRecoversATakeThatNeverFinished) {
  Record crashed = record("sess-c");
  crashed.state = State::recording;
  crashed.Duration = 0;
  const std::string video = store->VideoPath(crashed);
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -f lavfi -i testsrc=duration=3.5:size=160x120:rate=30 "
                         "-c:v libx264 -g 30 -movflags frag_keyframe+empty_moov+default_base_moof "
                         "-frag_duration 1000000 -y " + video).c_str()),
            0);
  const auto size = std::filesystem::file_size(video);
  std::filesystem::resize_file(video, size * 7 / 10);  // killed inside the third fragment
  ASSERT_TRUE(store->Save(crashed));

  Record live = record("sess-l");
  live.state = State::recording;
  ASSERT_TRUE(store->Save(live));
  shell::testing::Child holder({TAKE_LOCK_FIXTURE, store->VideoPath(live)}, {.pipeStdin = true, .pipeStdout = true, .stderrFile = ""});
  ASSERT_EQ(holder.ReadLine(shell::testing::After(10s)), "held");
  // The helper's Restart deletes the video and writes it anew.
  ASSERT_EQ(::unlink(store->VideoPath(live).c_str()), 0);
  WriteFile(store->VideoPath(live), "video bytes");

  queue->Start();
  ASSERT_TRUE(seen.wait("recovered sess-c"));
  keep = true;
  ASSERT_TRUE(seen.wait("landed sess-c"));
  const std::string closedOff = ReadFile(video);
  EXPECT_LT(closedOff.size(), size * 7 / 10);
  auto reqs = backend.peer.Requests();
  auto put = std::find_if(reqs.begin(), reqs.end(), [](auto& q) { return q.Method == "PUT"; });
  ASSERT_NE(put, reqs.end());
  EXPECT_EQ(put->Body, closedOff);
  ASSERT_TRUE(backend.peer.WaitClosed(0, 5s));
  auto msg = nlohmann::json::parse(backend.peer.Sockets()[0].Messages.at(0));
  EXPECT_EQ(msg["type"], "finished");
  EXPECT_NEAR(msg["durationSeconds"].get<double>(), 2.0, 0.05);

  EXPECT_EQ(recordings::Decode(ReadFile(store->RecordPath(live)))->state, State::recording);
  EXPECT_EQ(ReadFile(store->VideoPath(live)), "video bytes");
  for (const auto& q : backend.peer.Requests()) EXPECT_EQ(q.Target.find("sess-l"), std::string::npos) << q.Target;
  EXPECT_EQ(queue->Waiting(), 0);
}

}  // namespace
}  // namespace tavro::testing
