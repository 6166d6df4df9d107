// Runs against a real Secret Service (gnome-keyring) started by with-keyring.sh, or, for the
// Unavailable cases, on a bus where no Secret Service can be reached.
#include "settings/keychain.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tavro::keychain {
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
  // And ours is readable by them.
  ASSERT_TRUE(Set("from-tavro"));
  EXPECT_EQ(run("secret-tool lookup service com.tolvane.tavro username tavro-worker-auth-token"),
            "from-tavro");
}

TEST_F(KeychainTest, LockedCollectionIsAClearErrorNotAHang) {
  ASSERT_TRUE(Set("locked-away"));
  ASSERT_EQ(std::system("secret-tool lock --collection=/org/freedesktop/secrets/aliases/default"), 0);
  SetTimeout(10s);
  const auto start = std::chrono::steady_clock::now();
  auto got = Get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got) << "a locked keyring must not yield the token without an unlock";
  EXPECT_FALSE(Is(got.error(), kNotFound)) << got.error().Message();
  EXPECT_TRUE(Is(got.error(), kLocked) || Is(got.error(), kDismissed)) << got.error().Message();
  EXPECT_LT(took, 15s);
  std::fprintf(stderr, "locked read: %s\n", got.error().Message().c_str());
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
}  // namespace tavro::keychain
