// The DevTools client against a stand-in browser on a DevTools pipe.
#include "diag/cdp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_devtools.h"

namespace tavro::diag {
namespace {
using nlohmann::json;
using testing::FakeBrowserPipe;
using testing::FakePipeEnd;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Throws when the text is not JSON or has no numeric id, so use it on commands the client wrote
// and not on arbitrary frames.
std::int64_t idOf(const std::string& m) { return json::parse(m)["id"].get<std::int64_t>(); }

// The client makes five Sends, but the script reads only four commands: the one that cannot be
// encoded fails before anything is written. Replies are chosen by the command's id, so a change in
// how ids are given out shows up as a Send left without its reply.
TEST(CDPClient, IdsParamsRepliesAndSessions) {
  std::vector<std::string> wire;
  // Held in an optional so that the test can end the script by hand. The script fills wire from
  // its own thread without a lock, so wire may be read only after the reset further down.
  std::optional<FakeBrowserPipe> browser;
  browser.emplace([&](FakePipeEnd& c) {
    for (int i = 0; i < 4; ++i) {
      auto m = c.Read();
      if (!m) return;
      wire.push_back(*m);
      switch (idOf(*m)) {
        case 1:  // a stray reply first, then one of another session, then the real one
          c.Write(R"({"id":99,"result":{"x":1},"sessionId":"S1"})");
          c.Write(R"({"id":1,"result":{"other":true},"sessionId":"S2"})");
          c.Write(R"({"id":1,"result":{"frameId":"F1","n":[1,2]},"sessionId":"S1"})");
          c.Write(R"({"id":1,"result":{"second":true},"sessionId":"S1"})");  // ignored
          break;
        case 2:
          // This reply has both a result and an error. The error must win: the Send fails, and the
          // result is not handed out.
          c.Write(R"({"id":2,"result":{"ignored":1},"error":{"code":-32601,"message":"'Nope.x' wasn't found"},"sessionId":"S1"})");
          break;
        case 3:  // several messages in one write, the last in two pieces
          // A zero byte ends each message on the pipe, and WriteRaw leaves adding it to the
          // caller. The first write holds one whole event and the start of reply 3, so the client
          // has to keep the unfinished piece until the next write completes it.
          c.WriteRaw(std::string(R"({"method":"E.x","params":{},"sessionId":"S1"})") + '\0' + R"({"id":3,)");
          c.WriteRaw(std::string(R"("sessionId":"S1"})") + '\0');
          break;
        case 5:
          c.Write(R"({"id":5,"result":{"ok":true},"sessionId":"S1"})");
          break;
      }
    }
    c.Read();  // the end of the commands
  });
  CDPClient client(browser->Pipe());
  // With no callback given, the E.x event sent before reply 3 has nowhere to go and must be passed
  // over without disturbing that reply.
  ASSERT_TRUE(client.Connect("S1", nullptr));

  auto r1 = client.Send("Page.navigate", json{{"url", "http://127.0.0.1/"}});
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(json::parse(*r1), json::parse(R"({"frameId":"F1","n":[1,2]})"));

  auto r2 = client.Send("Nope.x", std::nullopt);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "diag: CDP remote error -32601: 'Nope.x' wasn't found");

  auto r3 = client.Send("Network.enable", std::nullopt);
  ASSERT_TRUE(r3);
  // Reply 3 has no result member. That counts as success with an empty string, not as an error.
  EXPECT_EQ(*r3, "");

  // An encoding failure (invalid UTF-8) still consumes an id: the next command carries 5.
  auto bad = client.Send("Runtime.evaluate", json{{"expression", std::string("\xff")}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("diag: CDP marshal command: "));
  auto r5 = client.Send("Runtime.enable", json::object());
  ASSERT_TRUE(r5);
  // Close comes before the reset because it ends the commands, which is what the script's last
  // Read waits for.
  client.Close();
  browser.reset();  // the script has ended
  ASSERT_EQ(wire.size(), 4u);
  // These compare the exact text, so another key order or added spaces would fail them. The third
  // command was sent without params and still goes out with an empty params object.
  EXPECT_EQ(wire[0], R"({"id":1,"method":"Page.navigate","params":{"url":"http://127.0.0.1/"},"sessionId":"S1"})");
  EXPECT_EQ(wire[2], R"({"id":3,"method":"Network.enable","params":{},"sessionId":"S1"})");
  EXPECT_EQ(idOf(wire[3]), 5);
}

// Eight messages go in and four come out as events. A.otherSession is left out because it names
// session S9, while events that name no session are delivered.
TEST(CDPClient, EventsInOrderWithDefaultsOtherSessionsAndBadFramesSkipped) {
  FakeBrowserPipe browser([](FakePipeEnd& c) {
    c.Write(R"({"method":"A.one","params":{"n":1}})");
    c.Write(R"({"method":"A.noParams"})");
    c.Write(R"({"method":"A.otherSession","params":{},"sessionId":"S9"})");
    c.Write(R"(not json)");
    c.Write(R"({"id":"seven"})");
    c.Write(R"({"other":1})");  // neither id nor method
    // A lone surrogate (a page may log any JavaScript string) and a broken UTF-8 byte.
    c.Write(R"({"method":"A.text","params":{"t":"a\uD800b\uDC00c\uD83D\uDE00d)" "\xff" R"("}})");
    c.Write(R"({"method":"A.last","params":{"n":3}})");
    c.Read();
  });
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::promise<void> last;
  // Declared after the mutex, the list and the promise, so it is destroyed before them: its
  // callback uses all three by reference.
  CDPClient client(browser.Pipe());
  ASSERT_TRUE(client.Connect("", [&](const std::string& m, const json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(m, p);
    if (m == "A.last") last.set_value();
  }));
  // Events are delivered in order, so once A.last has arrived all earlier messages have been dealt
  // with and the list is complete.
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  client.Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "A.one");
  EXPECT_EQ(events[1].first, "A.noParams");
  EXPECT_EQ(events[1].second, json::object());
  EXPECT_EQ(events[2].first, "A.text");
  EXPECT_EQ(events[2].second["t"], "a\uFFFDb\uFFFDc\U0001F600d\uFFFD");
  EXPECT_EQ(events[3].second["n"], 3);
  // Four messages were skipped but only two count as undecoded, so this counter is not the number
  // of all skipped messages.
  EXPECT_EQ(client.UndecodedMessages(), 2u);
}

TEST(CDPClient, DecodeErrorsAreLoggedBrieflyThrottledAndWithoutTheirText) {
  constexpr int kBad = 2000;
  std::promise<void> done;
  FakeBrowserPipe browser([&](FakePipeEnd& c) {
    // A number too large for a double (the first line is about it): its digits stay out too.
    c.Write(R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":4111222233334444e99999}]}})");
    for (int i = 0; i < kBad; ++i) {
      c.Write(R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"Bearer eyJ0.x.y password=hunter2 )" +
              std::to_string(i) + R"("}]})");  // cut short: not JSON
    }
    c.Write(R"({"method":"A.last"})");
    c.Read();
  });
  ::testing::internal::CaptureStderr();
  CDPClient client(browser.Pipe());
  ASSERT_TRUE(client.Connect("", [&](const std::string& m, const json&) {
    if (m == "A.last") done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  client.Close();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The 2000 cut-short messages and the one with the huge number make 2001. Throttling holds back
  // log lines only; the counter still takes in each bad message.
  EXPECT_EQ(client.UndecodedMessages(), static_cast<std::uint64_t>(kBad) + 1);
  EXPECT_THAT(err, HasSubstr("diag: CDP frame decode error: not JSON"));
  EXPECT_THAT(err, Not(HasSubstr("4111222233334444")));
  EXPECT_THAT(err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(err, Not(HasSubstr("Bearer")));
  // Counts line ends: 2001 failures may produce at most three lines of log.
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

// The script drops the pipe only after reading both commands, so both Sends are already under way
// and neither may be left hanging.
TEST(CDPClient, ConnectionLostFailsEveryWaiter) {
  FakeBrowserPipe browser([](FakePipeEnd& c) {
    c.Read();
    c.Read();  // both commands are in; answer neither
    c.Drop();
  });
  CDPClient client(browser.Pipe());
  ASSERT_TRUE(client.Connect("", nullptr));
  auto a = std::async(std::launch::async, [&] { return client.Send("A.wait", std::nullopt); });
  auto b = std::async(std::launch::async, [&] { return client.Send("B.wait", std::nullopt); });
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("diag: CDP connection closed: "));
    // The error that ended the connection must stay attached as the cause, not just be copied into
    // the message.
    EXPECT_NE(r.error().Cause(), nullptr);
  }
  // The client is not marked closed: a later command fails on the write (with EPIPE: the
  // write raises SIGPIPE, which must not end the program).
  auto later = client.Send("C.late", std::nullopt);
  EXPECT_EQ(later.error().Message(), "diag: CDP write: Broken pipe");
  client.Close();
}

TEST(CDPClient, PageDetachedFailsWaiters) {
  FakeBrowserPipe browser([](FakePipeEnd& c) {
    c.Read();
    c.Write(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"OTHER"}})");
    // The detached session is named inside params, not beside the method. S1 is the session given
    // to Connect, so this message ends the wait.
    c.Write(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1"}})");
    // Keeps the pipe open, so the Send fails because of the detach message and not because the
    // connection ended.
    c.Read();
  });
  CDPClient client(browser.Pipe());
  ASSERT_TRUE(client.Connect("S1", nullptr));
  auto r = client.Send("A.wait", std::nullopt);
  EXPECT_EQ(r.error().Message(), "diag: CDP connection closed: page session detached");
  client.Close();
}

TEST(CDPClient, CloseWakesWaitersAndEndsTheCommands) {
  bool sawEnd = false;
  std::promise<void> commandIn;
  std::optional<FakeBrowserPipe> browser;
  browser.emplace([&](FakePipeEnd& c) {
    if (c.Read()) commandIn.set_value();  // never answered
    // Read returns no value once the commands have ended, which here happens through Close.
    sawEnd = !c.Read().has_value();
  });
  CDPClient client(browser->Pipe());
  ASSERT_TRUE(client.Connect("", nullptr));
  auto waiting = std::async(std::launch::async, [&] { return client.Send("A.wait", std::nullopt); });
  // Once the command is written, Close finds it waiting for its reply (or about to).
  ASSERT_EQ(commandIn.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  client.Close();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "diag: CDP client closed while awaiting reply id=1");
  client.Close();  // a second Close does nothing
  auto after = client.Send("B.x", std::nullopt);
  EXPECT_EQ(after.error().Message(), "diag: CDP client is closed");
  // The script sets sawEnd from its own thread, so it has to be finished before the flag is read.
  browser.reset();
  EXPECT_TRUE(sawEnd);
}

TEST(CDPClient, CloseEndsAWriteTheBrowserNeverTakesIn) {
  std::promise<void> release, full;
  // A shared_future can be copied, so the script holds its own copy by value.
  std::shared_future<void> released = release.get_future().share();
  std::future<void> filled = full.get_future();
  FakeBrowserPipe browser([released, &full](FakePipeEnd& end) {
    // The pipe holds 64 KiB: once they are there, the client's write waits for this reader.
    for (int i = 0; i < 2000 && end.Unread() < (64u << 10); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Signalled even if the pipe never filled: the loop gives up after about 20 s, inside the 25 s
    // the test waits. The check that the write is still pending then tells the two cases apart.
    full.set_value();
    (void)released.wait_for(std::chrono::seconds(20));
  });
  CDPClient client(browser.Pipe());
  ASSERT_TRUE(client.Connect("", nullptr));
  // More than the pipe holds: the write waits for a reader that never comes.
  auto big = std::async(std::launch::async, [&] {
    // 4 << 20 is 4,194,304 bytes, 64 times the 65,536 the pipe holds, so the write cannot finish
    // without a reader.
    return client.Send("Runtime.evaluate", json{{"expression", std::string(4 << 20, 'x')}});
  });
  ASSERT_EQ(filled.wait_for(std::chrono::seconds(25)), std::future_status::ready);
  // Shows that the write is really stuck before Close is called; otherwise Close might only meet a
  // command that had already been written.
  EXPECT_EQ(big.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  client.Close();
  // Ended by Close, not by the browser going away once released.
  ASSERT_EQ(big.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(big.get().error().Message(), "diag: CDP write: client closed during the write");
  // Lets the script end at once. If a check above returns early, the script's own 20 s limit ends
  // it instead.
  release.set_value();
}

TEST(CDPClient, CloseWithoutConnectAndCloseRacingSends) {
  // Close must work with neither a pipe nor a Connect, and it still marks the client closed for
  // later Sends.
  CDPClient never(nullptr);
  never.Close();
  EXPECT_EQ(never.Send("A.x", std::nullopt).error().Message(), "diag: CDP client is closed");
  CDPClient noPipe(nullptr);
  EXPECT_THAT(noPipe.Connect("S", nullptr).error().Message(), HasSubstr("no DevTools pipe"));

  // Many senders against a browser that answers everything while Close comes in the middle:
  // every Send ends, with its reply or one of the client's errors.
  FakeBrowserPipe browser([](FakePipeEnd& c) {
    while (auto m = c.Read()) c.Write(json{{"id", idOf(*m)}, {"result", json::object()}}.dump());
  });
  CDPClient client(browser.Pipe());
  ASSERT_TRUE(client.Connect("", nullptr));
  std::vector<std::future<void>> senders;
  for (int t = 0; t < 4; ++t) {
    senders.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 200; ++i) {
        auto r = client.Send("A.echo", std::nullopt);
        // The first error ends this sender, since Sends after Close would fail as well. If all 800
        // commands finish before Close, the test passes too.
        if (!r) {
          EXPECT_THAT(r.error().Message(), StartsWith("diag: CDP "));
          return;
        }
      }
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.Close();
  // A Send that never returned would hang here, and an exception thrown in a sender is raised
  // again by get.
  for (auto& s : senders) s.get();
}

TEST(CDPClient, CloseFromTheEventCallbackDoesNotWaitForItself) {
  FakeBrowserPipe browser([](FakePipeEnd& c) {
    c.Write(R"({"method":"A.closeNow"})");
    c.Read();
  });
  std::promise<void> closed;
  CDPClient client(browser.Pipe());
  ASSERT_TRUE(client.Connect("", [&](const std::string&, const json&) {
    // Runs on the thread that delivers events. If Close waited for that thread here, it would wait
    // for itself and never return.
    client.Close();
    closed.set_value();
  }));
  // The promise is set after Close, so a ready future proves that Close came back.
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(client.Send("A.x", std::nullopt).error().Message(), "diag: CDP client is closed");
}

// An event message of exactly n bytes.
std::string eventOfSize(const std::string& method, std::size_t n) {
  const std::string head = R"({"method":")" + method + R"(","params":{"pad":")";
  const std::string tail = R"("}})";
  // n must be at least the length of head and tail together, or the unsigned subtraction wraps
  // round to a huge size. For "A.first" and n = 100, head is 37 bytes and tail 3, which leaves 60
  // bytes of padding.
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(CDPClient, MessagesOverTheCapAreDroppedCountedAndReadingGoesOn) {
  constexpr std::size_t kCap = 4096;
  std::string lastCommand;
  std::optional<FakeBrowserPipe> browser;
  browser.emplace([&](FakePipeEnd& c) {
    c.Write(eventOfSize("A.first", 100));
    c.Write(eventOfSize("A.exact", kCap));  // at the cap: delivered
    c.Write(eventOfSize("A.over", kCap + 1));
    // 3 * 4096 + 100 bytes and the closing zero byte make 12,389, sent as 13 writes of at most
    // 1000. No single write is over the cap, so the client has to add up the size across reads.
    const std::string pieces = eventOfSize("A.pieces", 3 * kCap + 100) + std::string(1, '\0');
    for (std::size_t at = 0; at < pieces.size(); at += 1000) c.WriteRaw(pieces.substr(at, 1000));
    c.Write(eventOfSize("A.huge", 3 * 1024 * 1024));  // several read pieces
    auto first = c.Read();
    if (!first) return;
    // The body alone is 8192 bytes, twice the cap. The id stands at the front, and the client must
    // still find it to fail the right command.
    c.Write(R"({"id":)" + std::to_string(idOf(*first)) + R"(,"result":{"body":")" + std::string(2 * kCap, 'b') + R"("}})");
    auto second = c.Read();
    if (!second) return;
    lastCommand = *second;
    c.Write(R"({"id":)" + std::to_string(idOf(*second)) + R"(,"result":{"ok":true}})");
    c.Write(eventOfSize("A.last", 200));
    c.Read();
  });
  std::mutex mu;
  std::vector<std::string> methods;
  std::promise<void> last;
  CDPClient client(browser->Pipe());
  // Set before Connect because the script writes its events straight away; set later, some could
  // be read under another limit.
  client.SetMaxMessageBytes(kCap);
  ASSERT_TRUE(client.Connect("", [&](const std::string& m, const json&) {
    std::lock_guard lock(mu);
    methods.push_back(m);
    if (m == "A.last") last.set_value();
  }));
  // A reply over the cap fails its command instead of leaving it waiting.
  auto big = client.Send("Network.getResponseBody", std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "diag: CDP reply id=1 dropped: over 4096 bytes");
  auto ok = client.Send("Runtime.enable", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(json::parse(*ok), json::parse(R"({"ok":true})"));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  client.Close();
  browser.reset();
  std::lock_guard lock(mu);
  EXPECT_EQ(methods, (std::vector<std::string>{"A.first", "A.exact", "A.last"}));
  // The four are A.over, A.pieces, A.huge and the reply to command 1. A.exact is not among them,
  // as a message of exactly 4096 bytes is still allowed.
  EXPECT_EQ(client.DroppedMessages(), 4u);
  EXPECT_EQ(idOf(lastCommand), 2);
}

}  // namespace
}  // namespace tavro::diag
