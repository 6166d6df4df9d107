// The capture driver on Windows, with win_child as the helper: "echo" hands every command
// line back (each arrives as an event of an unknown type carrying the line), "exit" ends at
// once.
#include <chrono>
#include <variant>

#include <gtest/gtest.h>

#include "capture/driver.h"

namespace tavro::capture {
namespace {

using namespace std::chrono_literals;

std::string rawOf(const ipc::Event& ev) {
  const auto* u = std::get_if<ipc::UnknownEvent>(&ev);
  return u != nullptr ? u->Raw : "<not an unknown event>";
}

// The next event within 30 s; nullopt when the queue closed (or nothing came).
std::optional<ipc::Event> next(Channel<ipc::Event>& q) {
  ipc::Event ev;
  if (q.ReceiveUntil(std::chrono::steady_clock::now() + 30s, ev) != RecvStatus::kOk) return std::nullopt;
  return ev;
}

bool closesWithin30s(Channel<ipc::Event>& q) {
  ipc::Event ev;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (q.ReceiveUntil(end, ev) == RecvStatus::kClosed) return true;
  }
  return false;
}

TEST(WindowsDriver, CommandsReachTheHelperWholeAndKillEndsTheQueue) {
  auto d = NewDriver(WithHelperPath(WIN_CHILD, {"echo"}));
  ASSERT_TRUE(d->Start("window-7", true, "C:\\out dir\\rec.mp4", ipc::Mode::kWindow));
  auto q = d->Events();
  auto first = next(*q);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      rawOf(*first),
      R"({"includeMic":true,"mode":"window","outputPath":"C:\\out dir\\rec.mp4","showClicks":false,"target":"window-7","type":"start"})");
  ASSERT_TRUE(d->Pause());
  auto paused = next(*q);
  ASSERT_TRUE(paused);
  EXPECT_EQ(rawOf(*paused), R"({"type":"pause"})");
  ASSERT_TRUE(d->KillHelper());
  EXPECT_TRUE(closesWithin30s(*q));
  auto late = d->StopAsync();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "capture: write stop command: Broken pipe");
}

TEST(WindowsDriver, AHelperThatIsMissingOrEndsAtOnce) {
  auto missing = NewDriver(WithHelperPath(std::string(WIN_CHILD) + ".missing.exe"));
  auto r = missing->Start("display-0", false, "C:\\o.mp4", ipc::Mode::kDisplay);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("capture: start helper: start ")) << r.error().Message();

  auto quits = NewDriver(WithHelperPath(WIN_CHILD, {"exit", "0"}));
  (void)quits->Start("display-0", false, "C:\\o.mp4", ipc::Mode::kDisplay);
  EXPECT_TRUE(closesWithin30s(*quits->Events()));
  EXPECT_FALSE(quits->StopAsync());
}

}  // namespace
}  // namespace tavro::capture
