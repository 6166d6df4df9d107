// The hand-over queue against a loopback backend: retries with growing waits until the upload
// lands, the same calls in the same order as a stop (upload URL, PUT, confirmation, then
// "finished"), the backend's 404/410 ending the retries (the storage's not), waiting for a
// token, a "finished" kept for the next try, the video cut before each try, records that
// cannot be read now, and recovery at start-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http.h"
#include "backend/upload.h"
#include "made_video.h"
#include "peer/test_peer.h"
#include "recordings/disk.h"
#include "recordings/fmp4.h"
#include "recordings/queue.h"
#include "support/test_env.h"
#ifdef _WIN32
#include "platform/process.h"
#else
#include "child.h"
#endif

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;
using recordings::Record;
using recordings::State;

// The helper's two-second video.
std::string takeVideo() { return ReadFile(TAVRO_TAKE_MP4); }

// The backend's answers: the upload URL, the storage's PUT and the confirmation answer each
// status in turn, the last one repeating; the session socket is refused while refuseSocket.
struct Backend {
  std::mutex mu;  // guards the fields below
  std::vector<int> uploadURL{200}, confirm{200}, put{200};
  std::size_t putCalls = 0;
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
    if (r.Method == "PUT") return {.Status = next(put, putCalls), .Body = ""};
    if (r.Target.ends_with("/events")) return {.Status = 503, .Body = "{}"};  // a refused upgrade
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

  Record record(const std::string& id, const std::string& content = takeVideo()) {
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
  EXPECT_EQ(put->Body, takeVideo());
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
// (here the same peer under another name) still uploads, but sends no "finished" there. The
// log names that socket without its query, which may carry a ticket.
TEST_F(QueueTest, TheTokenGoesToNoSocketOffTheBackend) {
  queue->Start();
  Record r = record("sess-1");
  r.WsURL = "ws://localhost:" + std::to_string(backend.peer.Port()) + "/api/app/sessions/sess-1/events?ticket=t-91c2";
  queue->Enqueue(r, httpError(503));
  ASSERT_TRUE(queue->RetryNow());
  ASSERT_TRUE(seen.wait("landed sess-1"));
  EXPECT_TRUE(backend.peer.Sockets().empty());
  std::lock_guard lock(logMu);
  EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                         [](const std::string& l) { return l.find("is not on the backend") != std::string::npos; }),
            logged.end());
  for (const auto& l : logged) EXPECT_EQ(l.find("t-91c2"), std::string::npos) << l;
}

// Another running copy holding a take's lock: take_lock_fixture, which prints "held" and keeps
// the lock until its standard input ends.
#ifdef _WIN32
class TakeHolder {
 public:
  explicit TakeHolder(const std::string& video) {
    auto p = platform::Process::Prepare({.path = TAKE_LOCK_FIXTURE,
                                         .args = {video},
                                         .stdinMode = platform::Stdio::kPipe,
                                         .stdoutMode = platform::Stdio::kPipe,
                                         .stderrMode = platform::Stdio::kNull});
    if (p && (*p)->Start()) proc_ = std::move(*p);
  }
  ~TakeHolder() {
    if (!proc_) return;
    proc_->CloseStdin();
    (void)proc_->Wait();
  }
  // The holder's first line (it ends the line as soon as it has the lock or was refused).
  std::optional<std::string> FirstLine() {
    std::string line;
    char c = 0;
    while (proc_) {
      auto n = proc_->Stdout().Read(std::span<char>(&c, 1));
      if (!n || *n == 0) return std::nullopt;
      if (c == '\n') return line;
      if (c != '\r') line.push_back(c);
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<platform::Process> proc_;
};
#else
class TakeHolder {
 public:
  explicit TakeHolder(const std::string& video)
      : child_({TAKE_LOCK_FIXTURE, video}, {.pipeStdin = true, .pipeStdout = true, .stderrFile = ""}) {}
  std::optional<std::string> FirstLine() { return child_.ReadLine(shell::testing::After(10s)); }

 private:
  shell::testing::Child child_;
};
#endif

// A take that never finished: at start its file is cut after the last whole fragment, its
// length read from the file, and it is uploaded like any queued one. A take another running
// copy holds is left alone, also after a Restart in that copy re-created its video.
TEST_F(QueueTest, StartRecoversATakeThatNeverFinished) {
  Record crashed = record("sess-c");
  crashed.state = State::recording;
  crashed.Duration = 0;
  const std::string video = store->VideoPath(crashed);
  MakeWithFfmpeg(
      "-f lavfi -i testsrc=duration=3.5:size=160x120:rate=30 -c:v libx264 -g 30 -movflags "
      "frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000",
      "video-only.mp4", video);
  const auto size = std::filesystem::file_size(video);
  std::filesystem::resize_file(video, size * 7 / 10);  // killed inside the third fragment
  ASSERT_TRUE(store->Save(crashed));

  Record live = record("sess-l");
  live.state = State::recording;
  ASSERT_TRUE(store->Save(live));
  TakeHolder holder(store->VideoPath(live));
  ASSERT_EQ(holder.FirstLine(), "held");
  // The helper's Restart deletes the video and writes it anew.
  ASSERT_TRUE(std::filesystem::remove(store->VideoPath(live)));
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

// The storage refusing the PUT (404, 410: an upload URL that expired or was used) is not the
// backend giving up the session: the next try asks for a new URL, and the upload lands. The
// same for a stop whose own PUT met it.
TEST_F(QueueTest, AStorageRefusalGetsANewUploadURLOnTheNextTry) {
  for (int status : {404, 410}) {
    SCOPED_TRACE(status);
    const std::string id = "sess-put-" + std::to_string(status);
    {
      std::lock_guard lock(backend.mu);
      backend.put = {status, 200};
      backend.putCalls = 0;
    }
    queue->Start();
    const std::size_t before = backend.callNames().size();
    Record r = record(id);
    const Error stopsOwn = Error::WithPayload("upload video: upload: HTTP " + std::to_string(status),
                                              backend::HTTPStatus{status}, &backend::kStorageAnswer);
    EXPECT_FALSE(recordings::SessionGone(stopsOwn));
    queue->Enqueue(r, stopsOwn);
    EXPECT_EQ(recordings::Decode(ReadFile(store->RecordPath(r)))->state, State::queued);
    ASSERT_TRUE(seen.wait("landed " + id));
    const std::string path = "/api/app/sessions/" + id;
    auto calls = backend.callNames();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST " + path + "/upload-url"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "PUT /upload/v1"), 2);
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "gone " + id), 0);
  }
  EXPECT_TRUE(recordings::SessionGone(httpError(404)));
  EXPECT_TRUE(recordings::SessionGone(httpError(410)));
}

// A token the backend refuses (401) waits for the next sign-in, however long the waits are,
// and that sign-in tries it at once; also when the stop's own attempt met the 401.
TEST_F(QueueTest, ARefusedTokenWaitsForTheNextSignInWhichTriesAtOnce) {
  hourFirst = true;
  SetUp();
  backend.answers({401, 200}, {200});
  queue->Start();
  Record r = record("sess-1");
  queue->Enqueue(r, httpError(503));
  ASSERT_TRUE(queue->RetryNow());
  ASSERT_TRUE(seen.wait("retry sess-1"));
  EXPECT_EQ(recordings::Decode(ReadFile(store->RecordPath(r)))->state, State::queued);
  queue->Wake();  // signed in again
  ASSERT_TRUE(seen.wait("landed sess-1", 3s));

  Record s = record("sess-2");
  queue->Enqueue(s, httpError(401));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(queue->Waiting(), 1);
  queue->Wake();
  ASSERT_TRUE(seen.wait("landed sess-2", 3s));
}

// A "finished" that could not be sent stays in the record (the video confirmed, the file
// gone) and goes out on the next try, without a second upload.
TEST_F(QueueTest, AFinishedThatCouldNotBeSentIsSentOnTheNextTry) {
  backend.peer.AcceptWebSockets(false);
  queue->Start();
  Record r = record("sess-1");
  queue->Enqueue(r, httpError(503));
  ASSERT_TRUE(seen.wait("landed sess-1"));
  ASSERT_TRUE(seen.wait("retry sess-1"));  // the socket was refused
  auto saved = recordings::Decode(ReadFile(store->RecordPath(r)));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Uploaded);
  EXPECT_EQ(saved->state, State::queued);
  EXPECT_NE(saved->LastError.find("MarkFinished: "), std::string::npos) << saved->LastError;
  EXPECT_FALSE(Exists(store->VideoPath(r)));
  EXPECT_EQ(queue->Waiting(), 1);

  backend.peer.AcceptWebSockets(true);
  ASSERT_TRUE(backend.peer.WaitSockets(1, 5s));
  ASSERT_TRUE(backend.peer.WaitClosed(0, 5s));
  EXPECT_EQ(backend.peer.Sockets()[0].Messages, (std::vector<std::string>{R"({"type":"finished","durationSeconds":65.5})"}));
  auto done = [&] {
    std::lock_guard lock(seen.mu);
    return !seen.counts.empty() && seen.counts.back() == 0;
  };
  for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(done());
  EXPECT_FALSE(Exists(store->RecordPath(r)));
  EXPECT_EQ(backend.confirmations(), 1u);
  auto calls = backend.callNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PUT /upload/v1"), 1);
}

// Before each try the video is cut after its last whole fragment; one without a whole video
// frame is not uploaded, its record says why and the file stays.
TEST_F(QueueTest, EachTryCutsTheVideoAndRefusesOneWithoutAFrame) {
  keep = true;
  queue->Start();
  const std::string whole = takeVideo();
  Record cut = record("sess-cut", whole.substr(0, whole.size() * 3 / 4) + std::string(5000, '\0'));
  queue->Enqueue(cut, httpError(503));
  Record empty = record("sess-empty", whole.substr(0, 900));
  queue->Enqueue(empty, httpError(503));
  ASSERT_TRUE(seen.wait("landed sess-cut"));
  ASSERT_TRUE(seen.wait("gone sess-empty"));

  auto puts = backend.peer.Requests();
  std::vector<std::string> bodies;
  for (const auto& q : puts) {
    if (q.Method == "PUT") bodies.push_back(q.Body);
  }
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], ReadFile(store->VideoPath(cut)));
  auto scan = recordings::ScanFmp4(store->VideoPath(cut));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->playableEnd, scan->size);
  EXPECT_EQ(scan->fragments, 1);

  auto saved = recordings::Decode(ReadFile(store->RecordPath(empty)));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, State::failed);
  EXPECT_EQ(saved->LastError, "nothing playable was recorded (no whole video frame)");
  EXPECT_TRUE(Exists(store->VideoPath(empty)));
  auto calls = backend.callNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/app/sessions/sess-empty/upload-url"), 0);
}

// A take found at start that holds no whole video frame is not uploaded; the user is told.
TEST_F(QueueTest, ATakeFoundAtStartWithoutAFrameIsToldAndKept) {
  Record crashed = record("sess-e", takeVideo().substr(0, 700));
  crashed.state = State::recording;
  ASSERT_TRUE(store->Save(crashed));
  queue->Start();
  ASSERT_TRUE(seen.wait("gone sess-e"));
  EXPECT_EQ(recordings::Decode(ReadFile(store->RecordPath(crashed)))->state, State::failed);
  EXPECT_TRUE(Exists(store->VideoPath(crashed)));
  EXPECT_TRUE(backend.callNames().empty());
}

// A record that cannot be read now (an I/O error) stays where it is and is read again later;
// one written by a newer version of the program is left alone and logged.
TEST_F(QueueTest, ARecordThatCannotBeReadNowIsReadAgainAndANewerOneLeftAlone) {
  Record r = record("sess-1");
  r.state = State::queued;
  ASSERT_TRUE(store->Save(r));
  Record newer = record("sess-n");
  const std::string newerText = R"({"version": 2, "sessionId": "sess-n", "file": ")" + newer.File + R"(", "state": "queued"})";
  WriteFile(store->RecordPath(newer), newerText);
  auto failures = std::make_shared<std::atomic<int>>(1);
  store->SetReadFunc([failures](const std::string& path) -> Result<std::string> {
    if (path.find("sess-1") != std::string::npos && failures->fetch_sub(1) > 0) {
      return Error("read " + path + ": Input/output error", &recordings::kReadFailed);
    }
    return ReadFile(path);
  });
  queue->Start();
  EXPECT_EQ(queue->Waiting(), 0);
  ASSERT_TRUE(seen.wait("landed sess-1"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ReadFile(store->RecordPath(newer)), newerText);
  EXPECT_TRUE(Exists(store->VideoPath(newer)));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".unreadable-"), std::string::npos) << e.path();
  }
  auto calls = backend.callNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/app/sessions/sess-n/upload-url"), 0);
  std::lock_guard lock(logMu);
  auto has = [&](const std::string& text) {
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Input/output error); it is read again later"));
  EXPECT_TRUE(has("was written by a newer version of the program"));
}

}  // namespace
}  // namespace tavro::testing
