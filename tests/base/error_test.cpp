/*
 * Checks how errors gain context and stay recognisable on the way up. Small functions return
 * results and pass failures on through TRY, and the tests then look for kinds and payloads in the
 * chain as well as at the message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

constexpr ErrorKind kSentinel{"sentinel"};
constexpr ErrorKind kOther{"other"};

struct Payload {
  int code;
};

Result<int> parsePositive(int v) {
  if (v <= 0) return Errorf("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  // On failure TRY returns the error from this function at once, so the doubling runs only on a
  // value.
  int x = TRY(parsePositive(v));
  return 2 * x;
}

Result<void> check(int v) {
  if (v < 0) return Error::Of(kSentinel);
  return Ok();
}

Result<std::string> checked(int v) {
  TRY(check(v));
  return std::string("fine");
}

TEST(ErrorTest, WrapKeepsCauseReachableErrorfDoesNot) {
  const Error inner = Error::Of(kSentinel);
  const Error wrapped = Wrap("backend: CreateSession HTTP: {}", inner);
  const Error twice = Wrap("create session: {}", wrapped);
  EXPECT_EQ(twice.Message(), "create session: backend: CreateSession HTTP: sentinel");
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_FALSE(Is(twice, kOther));

  // Errorf takes over only the text: the message equals the wrapped one, but the sentinel can no
  // longer be found.
  const Error copied = Errorf("create session: {}", wrapped);
  EXPECT_EQ(copied.Message(), twice.Message());
  EXPECT_FALSE(Is(copied, kSentinel));
}

TEST(ErrorTest, PayloadFoundThroughChain) {
  const Error e = Wrap("outer: {}", Error::WithPayload("inner", Payload{42}));
  const Payload* p = As<Payload>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 42);
  // The lookup goes by payload type, so the int inside Payload does not count.
  EXPECT_EQ(As<int>(e), nullptr);
}

TEST(ErrorTest, TryPropagatesAndUnwraps) {
  EXPECT_EQ(*doubled(21), 42);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "not positive: -1");

  EXPECT_EQ(*checked(1), "fine");
  auto failed = checked(-1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kSentinel));
}

}  // namespace
}  // namespace tavro
