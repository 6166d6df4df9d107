// Runs against a real Secret Service (gnome-keyring) started by with-keyring.sh, or, for the
// Unavailable cases, on a bus where no Secret Service can be reached.
#include "platform/keychain.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::platform::keychain {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimeout(20s);
    ASSERT_TRUE(Delete());
  }
  void TearDown() override { (void)Delete(); }
};

TEST_F(KeychainTest, MissingEntryIsNotFound) {
  auto got = Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "secret not found in keyring");
  EXPECT_TRUE(Is(got.error(), kNotFound));
}

TEST_F(KeychainTest, SetGetOverwriteDeleteTwice) {
  ASSERT_TRUE(Set("first-token"));
  EXPECT_EQ(*Get(), "first-token");
  const std::string unicode = "t\u00f6ken \U0001F511 with spaces";
  ASSERT_TRUE(Set(unicode));
  EXPECT_EQ(*Get(), unicode);
  // Overwriting replaced the entry rather than adding a second one.
  EXPECT_EQ(run("secret-tool search --all service com.tolvane.tavro username "
                "tavro-worker-auth-token 2>&1 | grep -c '^\\[/'"),
            "1\n");
  ASSERT_TRUE(Delete());
  ASSERT_TRUE(Delete());
  EXPECT_TRUE(Is(Get().error(), kNotFound));
}

TEST_F(KeychainTest, InteroperatesWithOtherKeyringClients) {
  // An entry written by another client with the same two attributes (and no schema of ours).
  ASSERT_EQ(std::system("printf 'from-secret-tool' | secret-tool store --label=other "
                        "service com.tolvane.tavro username tavro-worker-auth-token"),
            0);
  EXPECT_EQ(*Get(), "from-secret-tool");
  // Overwriting replaces their entry rather than adding a second one beside it, and the
  // result is readable by them.
  ASSERT_TRUE(Set("from-tavro"));
  EXPECT_EQ(*Get(), "from-tavro");
  EXPECT_EQ(run("secret-tool lookup service com.tolvane.tavro username tavro-worker-auth-token"),
            "from-tavro");
  EXPECT_EQ(run("secret-tool search --all service com.tolvane.tavro username "
                "tavro-worker-auth-token 2>&1 | grep -c '^\\[/'"),
            "1\n");
}

void lockLogin() {
  ASSERT_EQ(std::system("timeout 10 gdbus call --session --dest org.freedesktop.secrets "
                        "--object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
}

// Without a display the keyring cannot show its unlock prompt: every operation on the
// locked collection fails at once with a clear error instead of passing or hanging.
TEST_F(KeychainTest, LockedCollectionWithoutPromptIsAClearError) {
  if (std::getenv("DISPLAY") != nullptr) GTEST_SKIP() << "runs without a display";
  ASSERT_TRUE(Set("locked-away"));
  lockLogin();
  auto got = Get();
  ASSERT_FALSE(got) << "a locked keyring must not yield the token without an unlock";
  EXPECT_TRUE(Is(got.error(), kDismissed)) << got.error().Message();
  auto set = Set("new");
  ASSERT_FALSE(set);
  EXPECT_TRUE(Is(set.error(), kLocked) || Is(set.error(), kDismissed)) << set.error().Message();
  auto del = Delete();
  ASSERT_FALSE(del);
  EXPECT_FALSE(Is(del.error(), kNotFound)) << del.error().Message();
}

// Finds the keyring's prompt window on the test display, waiting for it to appear.
bool waitForPrompt() {
  for (int i = 0; i < 100; ++i) {
    if (std::system("xdotool search --onlyvisible --name . >/dev/null 2>&1") == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// With a display the prompt really appears: pressing Escape dismisses it, and an
// unanswered prompt ends at the timeout rather than blocking the caller.
TEST_F(KeychainTest, RealPromptDismissedOrUnanswered) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the prompt's display";
  ASSERT_TRUE(Set("locked-away"));
  lockLogin();

  auto pending = std::async(std::launch::async, [] { return Get(); });
  ASSERT_TRUE(waitForPrompt());
  std::this_thread::sleep_for(300ms);
  // The prompt grabs the keyboard, so a plain key press reaches it.
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  auto dismissed = pending.get();
  ASSERT_FALSE(dismissed);
  EXPECT_TRUE(Is(dismissed.error(), kDismissed)) << dismissed.error().Message();

  SetTimeout(3s);
  const auto start = std::chrono::steady_clock::now();
  auto unanswered = Get();
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(Is(unanswered.error(), kTimeout)) << unanswered.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Unavailable, NoSecretServiceIsAClearError) {
  SetTimeout(20s);
  for (auto op : {+[] { return Get().has_value() ? Ok() : Result<void>(Get().error()); },
                  +[] { return Set("x"); }, +[] { return Delete(); }}) {
    auto res = op();
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kUnavailable)) << res.error().Message();
    EXPECT_TRUE(res.error().Message().starts_with("keychain: no Secret Service available"));
  }
}

}  // namespace
}  // namespace tavro::platform::keychain
