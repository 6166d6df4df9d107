// The capture helper's contract as an executable suite. It runs against the helper named by
// the environment variable TAVRO_CONFORMANCE_HELPER and, without it, against the fake helper
// built for the tests. Every helper the program ships must pass it unchanged:
//
//   TAVRO_CONFORMANCE_HELPER=/path/to/CaptureHelper build/bin/helper_conformance_test
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "capture/driver.h"
#include "platform/process.h"
#include "support/helper_run.h"
#include "support/test_env.h"

namespace tavro::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An unset variable and one set to the empty string both select the fake helper, so clearing the
// variable is enough to go back to it.
std::string helperPath() {
  const char* env = std::getenv("TAVRO_CONFORMANCE_HELPER");
  return env != nullptr && env[0] != '\0' ? env : TAVRO_FAKE_HELPER;
}

struct Target {
  std::string id;
  ipc::Mode mode;
};

// Runs the listing and checks it; the target the recording tests use (a display when there
// is one) goes to *pick.
void checkListing(Target* pick) {
  // The ASSERT macros return from this function only, so a caller that goes on to use the target
  // must look at HasFatalFailure() first.
  Result<platform::RunOutput> run = platform::RunWithDeadline(helperPath(), {"list-targets"}, 10s);
  ASSERT_TRUE(run) << "listing run: " << run.error().Message();
  ASSERT_TRUE(run->status.Success()) << "listing run: " << run->status.String() << "\n"
                                     << run->stderrText;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(run->stdoutText);  // exactly one document, nothing after it
  } catch (const std::exception& e) {
    FAIL() << "listing output is not one JSON document: " << e.what() << "\n" << run->stdoutText;
  }
  ASSERT_TRUE(doc.is_object()) << run->stdoutText;
  std::vector<Target> displays, windows;
  for (const char* key : {"displays", "windows"}) {
    if (!doc.contains(key)) continue;  // a missing list counts as empty
    ASSERT_TRUE(doc[key].is_array()) << key;
    for (const auto& entry : doc[key]) {
      ASSERT_TRUE(entry.is_object()) << entry.dump();
      ASSERT_TRUE(entry.contains("id") && entry["id"].is_string()) << entry.dump();
      ASSERT_TRUE(entry.contains("label") && entry["label"].is_string()) << entry.dump();
      const std::string id = entry["id"];
      ASSERT_FALSE(id.empty()) << entry.dump();
      // The id alone decides how a target is recorded.
      const bool window = id.starts_with("window-");
      // Prefix and list must agree both ways: an id such as window-7 under displays fails, and so
      // does an id without the prefix under windows.
      ASSERT_EQ(window, std::string(key) == "windows") << key << ": " << id;
      (window ? windows : displays).push_back({id, window ? ipc::Mode::kWindow : ipc::Mode::kDisplay});
    }
  }
  ASSERT_FALSE(displays.empty() && windows.empty()) << "the listing offers no target";
  // Reached only when the whole listing passed, so *pick keeps its old value after a failure.
  if (pick != nullptr) *pick = displays.empty() ? windows.front() : displays.front();
}

TEST(HelperConformance, ListingRun) { checkListing(nullptr); }

// One recording run through the capture driver, with every event kept.
class Recording : public testing::HelperRunTest {
 protected:
  void SetUp() override {
    checkListing(&target_);
    // target_ holds no usable id when the listing failed. The fatal failure stays recorded, and
    // GoogleTest then skips the test body.
    if (HasFatalFailure()) return;
    output_ = dir_.path() + "/recording.mp4";
    driver_ = NewDriver(WithHelperPath(helperPath()));
  }

  void start(const std::string& target, const std::string& output, ipc::Mode mode) {
    Result<void> r = driver_->Start(target, false, output, mode);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void start() { start(target_.id, output_, target_.mode); }

  testing::TempDir dir_;
  Target target_;
  std::string output_;
};

TEST_F(Recording, ElapsedGrows) {
  start();
  ASSERT_TRUE(elapsedWhere([](double) { return true; })) << "no elapsed event";
  const double first = lastElapsed();
  ASSERT_TRUE(elapsedWhere([&](double s) { return s >= first + 1.0; }))
      << "elapsed stays at " << lastElapsed();
  // Starts below zero so that a first event of 0 passes the comparison.
  double prev = -1;
  for (const auto& e : seenOf<ipc::ElapsedEvent>()) {
    EXPECT_GE(e.Seconds, prev) << "elapsed went back without a restart";
    prev = e.Seconds;
  }
}

// Takes its reference value only after a one-second grace period, then listens for two more
// seconds. With held at 1.3, an event above 1.55 fails, while a clock that kept running would come
// to about 3.3. Events from before the pause are in the loop too and pass as long as the clock had
// only grown until then.
TEST_F(Recording, PauseHoldsTheClockAndResumeContinuesIt) {
  start();
  ASSERT_TRUE(elapsedWhere([](double s) { return s >= 1.0; }));
  ASSERT_TRUE(driver_->Pause());
  collectFor(1000ms);  // events already on their way
  const double held = lastElapsed();
  collectFor(2000ms);
  for (const auto& e : seenOf<ipc::ElapsedEvent>()) {
    EXPECT_LE(e.Seconds, held + 0.25) << "the clock ran on while paused";
  }
  ASSERT_TRUE(driver_->Resume());
  EXPECT_TRUE(elapsedWhere([&](double s) { return s >= held + 1.0; }))
      << "the clock did not continue after resume; last " << lastElapsed();
}

// The gap between the two limits matters: an event from before the restart that arrives late
// carries about 3 seconds or more, so it cannot be taken for the value below 2.0 that shows the
// clock went back.
TEST_F(Recording, RestartReturnsTheClockTowardZero) {
  start();
  const auto before = elapsedWhere([](double s) { return s >= 3.0; });
  ASSERT_TRUE(before);
  ASSERT_TRUE(driver_->Restart());
  EXPECT_TRUE(elapsedWhere([](double s) { return s < 2.0; }))
      << "the clock did not go back; last " << lastElapsed();
}

TEST_F(Recording, ScreenshotGivesExactlyOneImage) {
  start();
  ASSERT_TRUE(elapsedWhere([](double) { return true; }));
  ASSERT_TRUE(driver_->Screenshot());
  ASSERT_TRUE(waitFor([](const ipc::Event& ev) { return std::holds_alternative<ipc::ScreenshotDataEvent>(ev); }, 15s))
      << "no screenshotData";
  // The images are counted only after the helper has ended, so a second one that arrives late is
  // still caught.
  ASSERT_TRUE(driver_->StopAsync());
  ASSERT_TRUE(waitClosed(30s)) << "the helper did not end after stop";
  auto shots = seenOf<ipc::ScreenshotDataEvent>();
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_FALSE(shots[0].ImageBase64.empty());
  Result<std::string> image = base64::DecodeStd(shots[0].ImageBase64);
  ASSERT_TRUE(image) << "imageBase64 is not Base64: " << image.error().Message();
  EXPECT_FALSE(image->empty());
}

TEST_F(Recording, StopFinishesOnceThenTheHelperEnds) {
  start();
  ASSERT_TRUE(elapsedWhere([](double s) { return s >= 1.0; }));
  ASSERT_TRUE(driver_->StopAsync());
  ASSERT_TRUE(waitClosed(30s)) << "the output did not end, or the helper did not exit, after stop";
  auto finished = seenOf<ipc::FinishedEvent>();
  // Must hold before finished[0] and seen_.back() are used below; without a finished event the
  // test ends here.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(finished[0].VideoPath)) << finished[0].VideoPath;
  EXPECT_TRUE(std::holds_alternative<ipc::FinishedEvent>(seen_.back())) << "events after finished";
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(seenOf<ipc::ErrorEvent>().empty()) << seenOf<ipc::ErrorEvent>().front().Message;
}

TEST_F(Recording, DiscardEndsTheHelperWithoutFinished) {
  start();
  ASSERT_TRUE(elapsedWhere([](double) { return true; }));
  ASSERT_TRUE(driver_->Discard());
  ASSERT_TRUE(waitClosed(30s)) << "the helper did not end after discard";
  EXPECT_TRUE(seenOf<ipc::FinishedEvent>().empty());
}

TEST_F(Recording, FailuresArriveAsErrorEvents) {
  struct Case {
    const char* name;
    std::string target;
    std::string output;
  };
  // Each case spoils one value and keeps the other good, so the error can be traced to that value.
  const std::vector<Case> cases = {
      {"unknown target", "tavro-conformance-no-such-target", output_},
      {"output folder missing", target_.id, dir_.path() + "/missing/folder/recording.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own driver, and the kept events and the closed flag are cleared;
    // otherwise the error event of the first case would satisfy the second.
    driver_ = NewDriver(WithHelperPath(helperPath()));
    seen_.clear();
    closed_ = false;
    start(c.target, c.output, c.target.starts_with("window-") ? ipc::Mode::kWindow : ipc::Mode::kDisplay);
    auto isError = [](const ipc::Event& ev) { return std::holds_alternative<ipc::ErrorEvent>(ev); };
    // The failure may show at start or only when the file is finished.
    bool got = waitFor(isError, 5s);
    // A helper that has already closed has nothing left to stop. One that still runs is told to
    // stop, so that a failure tied to writing the file can surface in the second wait.
    if (!got && !closed_) {
      (void)driver_->StopAsync();
      got = waitFor(isError, 15s);
    }
    ASSERT_TRUE(got) << "no error event";
    EXPECT_FALSE(seenOf<ipc::ErrorEvent>().front().Message.empty());
    // A finished event is tolerated here as long as no file exists at the path it names.
    for (const auto& f : seenOf<ipc::FinishedEvent>()) {
      EXPECT_FALSE(std::filesystem::exists(f.VideoPath)) << "finished after a failure";
    }
    (void)driver_->KillHelper();
    EXPECT_TRUE(waitClosed(10s));
  }
}

}  // namespace
}  // namespace tavro::capture
