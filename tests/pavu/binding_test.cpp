// Typed bindings without a window: argument decoding and result encoding as the page sees
// them (CallResult's JSON).
#include "pavu/desktop/binding.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

namespace pavu::desktop {
namespace {

struct Case {
  const char* name;
  Binding fn;
  std::string args;
  bool ok;
  std::string json;
};

TEST(BindingTest, DecodeCallAndEncode) {
  int runs = 0;
  Binding add = MakeBinding([&](double a, double b) {
    ++runs;
    return a + b;
  });
  Case cases[] = {
      {"text", MakeBinding([](std::string s) { return s + "!"; }), R"(["a\"b"])", true, R"("a\"b!")"},
      {"flag", MakeBinding([](bool b) { return !b; }), "[false]", true, "true"},
      {"number", add, "[0.5, 2]", true, "2.5"},
      {"too few", add, "[1]", false, R"("function arguments mismatch")"},
      {"too many", add, "[1,2,3]", false, R"("function arguments mismatch")"},
      {"not an array", add, R"({"a":1})", false, R"("json: cannot unmarshal object into value of type array")"},
      {"wrong type", add, R"([true, 1])", false, R"("json: cannot unmarshal boolean into value of type float64")"},
      {"null is zero", add, "[null, 1]", true, "1"},
      {"nothing", MakeBinding([] {}), "[]", true, "null"},
      {"error", MakeBinding([]() -> Result<void> { return Error("nope <b>"); }), "[]", false,
       R"("nope \u003cb\u003e")"},
      {"no error", MakeBinding([]() -> Result<void> { return tavro::Ok(); }), "[]", true, "null"},
      {"value or error: value", MakeBinding([]() -> Result<std::string> { return std::string("v"); }), "[]", true,
       R"("v")"},
      {"value and error", MakeBinding([] { return ValueAndError<int>{7, Error("bad")}; }), "[]", false, R"("bad")"},
      {"map of flags", MakeBinding([] { return std::map<std::string, bool>{{"z", true}, {"a", false}}; }), "[]", true,
       R"({"a":false,"z":true})"},
      {"map of texts", MakeBinding([] { return std::map<std::string, std::string>{{"k", "v"}}; }), "[]", true,
       R"({"k":"v"})"},
      {"unencodable", MakeBinding([] { return std::nan(""); }), "[]", false, R"("json: unsupported value: NaN")"},
      {"variadic", MakeBinding([](std::string sep, std::vector<double> xs) { return sep + std::to_string(xs.size()); }),
       R"(["n", 1, 2, 3])", true, R"("n3")"},
      {"variadic empty", MakeBinding([](std::string sep, std::vector<double> xs) { return sep + std::to_string(xs.size()); }),
       R"(["n"])", true, R"("n0")"},
      {"variadic too few", MakeBinding([](std::string, std::vector<double>) {}), "[]", false,
       R"("function arguments mismatch")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = CallAndWait(c.fn, c.args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.json, c.json);
  }
  EXPECT_EQ(runs, 2);  // "number" and "null is zero"; mismatched and undecodable calls never ran
}

// Async bindings: the work runs through the runner (here a thread of its own), malformed
// calls reject before any job is handed over, a throwing job rejects with its message, and a
// job the runner drops still settles the call.
TEST(BindingTest, AsyncBindingsSettleEveryCallFromTheirRunner) {
  std::atomic<int> jobs{0};
  Runner thread = [&](std::function<void()> job) {
    ++jobs;
    std::thread(std::move(job)).detach();
  };
  Runner dropping = [&](std::function<void()>) { ++jobs; };
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ranElsewhere{false};
  struct Async {
    const char* name;
    Binding fn;
    std::string args;
    bool ok;
    std::string json;
  } cases[] = {
      {"value", MakeAsyncBinding(thread, [&](std::string s) {
         ranElsewhere = std::this_thread::get_id() != caller;
         return s + "?";
       }), R"(["q"])", true, R"("q?")"},
      {"error", MakeAsyncBinding(thread, []() -> Result<void> { return Error("offline"); }), "[]", false, R"("offline")"},
      {"thrown", MakeAsyncBinding(thread, []() -> int { throw std::runtime_error("boom"); }), "[]", false, R"("boom")"},
      {"mismatch", MakeAsyncBinding(thread, [](std::string) {}), "[1, 2]", false, R"("function arguments mismatch")"},
      {"dropped", MakeAsyncBinding(dropping, [] {}), "[]", false, R"("call ended without an answer")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = CallAndWait(c.fn, c.args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.json, c.json);
  }
  EXPECT_TRUE(ranElsewhere);
  EXPECT_EQ(jobs, 4);  // the mismatched call never reached the runner
}

// The first answer wins; a second is ignored.
TEST(BindingTest, ReplySettlesOnce) {
  std::vector<CallResult> got;
  {
    Reply reply([&](CallResult r) { got.push_back(std::move(r)); });
    Reply copy = reply;
    copy(CallResult{true, "1"});
    reply(CallResult{true, "2"});
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json, "1");
}

}  // namespace
}  // namespace pavu::desktop
