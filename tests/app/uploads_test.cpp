// The hand-over queue as the application drives it: the tray's retry, the page's retry, and
// uploads that wait for a sign-in.
#include <thread>

#include "fixture.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using namespace app::push;

class UploadsTest : public CoreFixture {
 protected:
  // Runs the stop task's body and returns the outcome push.
  Push RunStop() {
    core->session().runStop();
    auto evals = page->Pushes();
    for (auto it = evals.rbegin(); it != evals.rend(); ++it) {
      if (std::holds_alternative<StopFinished>(*it) || std::holds_alternative<StopFailed>(*it) ||
          std::holds_alternative<StopQueued>(*it) || std::holds_alternative<StopGone>(*it)) {
        return *it;
      }
    }
    return Notice{"no stop outcome"};
  }
};

// A failed stop queues the recording; the tray's "Uploads waiting" retries it at once with
// the stored token (the waits are an hour long), on a new session socket, and the review
// page is offered to the page rather than opened.
TEST_F(UploadsTest, TheTraysRetryUploadsAQueuedRecordingAndOffersTheReviewPage) {
  svc.retryBackoff.waits = {std::chrono::hours(1)};
  SignInWithQueue(kGoodToken);
  StartRecording();
  const std::string video = Current()->outputPath;
  backend.refuseUploadURL = true;
  EXPECT_EQ(RunStop(), StopQueued{"request upload url: backend: upload-url HTTP 403: uploads closed"});
  std::function<void()> retry;
  {
    std::lock_guard lock(rec->mu);
    ASSERT_FALSE(rec->uploadsWaiting.empty());
    EXPECT_EQ(rec->uploadsWaiting.back(), 1);
    retry = rec->uploadsRetry;
  }
  ASSERT_TRUE(retry);
  backend.refuseUploadURL = false;
  page->ClearPushes();
  retry();
  EXPECT_EQ(rec->get(rec->shell).back(), "raise");
  const auto landed = page->WaitFor<UploadLanded>();
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->sessionID, "sess-1");
  EXPECT_TRUE(landed->userAsked);
  const auto evals = page->Pushes();
  EXPECT_EQ(evals.front(), WindowMode{Mode::form});
  EXPECT_NE(std::find(evals.begin(), evals.end(), Retrying{}), evals.end());
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/sessions/sess-1/upload-url").size(), 2u);
  ASSERT_TRUE(backend.WaitMessage(1, "\"finished\""));  // on a socket of its own
  EXPECT_TRUE(backend.SocketMessages(0).empty());
  EXPECT_FALSE(Exists(video));
  EXPECT_TRUE(rec->get(rec->opened).empty());
  ASSERT_TRUE(core->uploads().tavroOpenReview("sess-1"));
  EXPECT_EQ(rec->get(rec->opened), (std::vector<std::string>{backend.URL() + "/sessions/sess-1/review"}));
  EXPECT_FALSE(core->uploads().tavroOpenReview("sess-9"));
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(rec->uploadsWaiting.back(), 0);
}

// Signing out keeps the queue: with no token a retry waits (and says so when asked for); the
// next sign-in uploads it with the new token.
TEST_F(UploadsTest, SigningOutKeepsTheQueueAndTheNextSignInUploadsIt) {
  svc.retryBackoff.waits = {std::chrono::hours(1)};
  MakeCore();
  SignIn();
  core->uploads().start();
  StartRecording();
  backend.refuseUploadURL = true;
  EXPECT_EQ(RunStop(), StopQueued{"request upload url: backend: upload-url HTTP 403: uploads closed"});
  backend.refuseUploadURL = false;
  ASSERT_TRUE(core->signIn().tavroSignOut());
  page->ClearPushes();
  ASSERT_TRUE(core->uploads().tavroRetryUploads());
  EXPECT_TRUE(page->WaitPush(UploadRetryFailed{"not signed in; it uploads after the next sign-in"}));
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/sessions/sess-1/upload-url").size(), 1u);
  EXPECT_EQ(core->uploads().queue().Waiting(), 1);

  ASSERT_TRUE(core->signIn().tavroSignIn(kGoodToken));
  EXPECT_TRUE(page->WaitFor<UploadLanded>(10s, [](const UploadLanded& l) { return l.sessionID == "sess-1"; }));
  auto confirms = backend.RequestsTo("POST", "/api/app/sessions/sess-1/video-uploaded");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].Header("Authorization"), std::string("Bearer ") + kGoodToken);
  EXPECT_EQ(core->uploads().queue().Waiting(), 0);
  // Landed in the background: a desktop notification (shown while the window is away) whose
  // action opens the review page.
  // The notification follows the page's news on the queue's task.
  std::vector<std::string> shell;
  auto note = shell.end();
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    shell = rec->get(rec->shell);
    note = std::find_if(shell.begin(), shell.end(), [](const std::string& s) { return s.starts_with("notify "); });
    if (note != shell.end()) break;
  }
  ASSERT_NE(note, shell.end());
  EXPECT_TRUE(note->starts_with("notify Recording uploaded | The recording from ")) << *note;
  EXPECT_TRUE(note->ends_with(" was uploaded. | Open review")) << *note;
  std::function<void()> action;
  {
    std::lock_guard lock(rec->mu);
    action = rec->notifyAction;
  }
  ASSERT_TRUE(action);
  action();
  EXPECT_EQ(rec->get(rec->opened), (std::vector<std::string>{backend.URL() + "/sessions/sess-1/review"}));
}

// A stored token the backend no longer takes (401): the queued recording waits for a sign-in
// rather than the (hour-long) wait, and the sign-in uploads it at once.
TEST_F(UploadsTest, ARefusedTokenWaitsForTheSignInWhichUploadsAtOnce) {
  svc.retryBackoff.waits = {std::chrono::hours(1)};
  SignInWithQueue("expired-token");
  StartRecording();
  backend.refuseUploadURL = true;
  EXPECT_EQ(RunStop(), StopQueued{"request upload url: backend: upload-url HTTP 403: uploads closed"});
  backend.refuseUploadURL = false;
  page->ClearPushes();
  ASSERT_TRUE(core->uploads().tavroRetryUploads());
  EXPECT_TRUE(page->WaitPush(UploadRetryFailed{"the sign-in has expired; it uploads after the next sign-in"}));
  EXPECT_TRUE(
      WaitLog("the backend refused the sign-in (request upload url: backend: upload-url HTTP 401: unauthorized)"));
  EXPECT_EQ(core->uploads().queue().Waiting(), 1);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(core->signIn().tavroSignIn(kGoodToken));
  EXPECT_TRUE(page->WaitFor<UploadLanded>(10s, [](const UploadLanded& l) { return l.sessionID == "sess-1"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto confirms = backend.RequestsTo("POST", "/api/app/sessions/sess-1/video-uploaded");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].Header("Authorization"), std::string("Bearer ") + kGoodToken);
}

}  // namespace
}  // namespace tavro::testing
