/*
 * Tests of the hub's routing, session lifetime and message handling, run in process without a
 * socket. Most tests register a RecordingHandler, open sessions with Connect and check what the
 * hub returns, which hooks ran and how many sessions remain. The later tests use Session and
 * EncodeEnvelope directly, covering the send queue, its race with Close and the JSON form.
 */
#include "pavu/websocket/hub.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pavu::websocket {
namespace {

Envelope env(std::string payload, std::string requestID = "") {
  Envelope e;
  e.Payload = std::move(payload);
  e.RequestID = std::move(requestID);
  return e;
}

// Records what the hub calls; answers "echo" requests with an envelope.
class RecordingHandler : public MessageHandler {
 public:
  explicit RecordingHandler(std::string name, bool failConnect = false)
      : name(std::move(name)), failConnect(failConnect) {}
  void OnClose(Session&) override { ++closes; }
  Result<void> OnConnect(Session&) override {
    // The failure path: the hub must hand this message back to whoever called Connect.
    if (failConnect) return Error("connect refused");
    return tavro::Ok();
  }
  Result<std::optional<Envelope>> OnMessage(Session&, const Request& req) override {
    // An empty optional means success with no answer, which differs from an error result.
    if (req.Type != "echo") return std::optional<Envelope>{};
    // The value is used as raw JSON text, so a string keeps its quotes: {"v":"x"} gives h:"x" for
    // a handler named h. The request ID is copied so that the answer can be matched to its
    // request.
    return std::optional<Envelope>(env(name + ":" + req.Values.at("v"), req.RequestID));
  }
  std::string name;
  bool failConnect;
  // Counts OnClose calls, so a test can tell one close from two.
  std::atomic<int> closes{0};
};

TEST(HubTest, NoHandlerRefusesEveryPath) {
  Hub hub;
  for (const char* url : {"/", "/ws", "http://127.0.0.1:1/x"}) {
    auto s = hub.Connect(url);
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(s.error().Message(), "no handler registered for URL");
  }
}

TEST(HubTest, HandlerLookup) {
  Hub hub;
  auto exact = std::make_shared<RecordingHandler>("exact");
  auto prefix = std::make_shared<RecordingHandler>("prefix");
  auto fallback = std::make_shared<RecordingHandler>("default");
  hub.RegisterHandler("/ws", exact);
  hub.RegisterHandler("/live/", prefix);
  struct Case {
    const char* url;
    MessageHandler* want;
  } cases[] = {
      {"/ws", exact.get()},
      {"/live/", prefix.get()},
      {"/live/a/b", prefix.get()},
      {"http://127.0.0.1:8080/ws", exact.get()},       // path step
      {"ws://host/live/feed?x=1", prefix.get()},       // path step, prefix key
      {"/ws/sub", nullptr},                             // no trailing slash: exact only
      {"/live", nullptr},
  };
  for (const auto& c : cases) {
    auto s = hub.Connect(c.url);
    if (c.want == nullptr) {
      EXPECT_FALSE(s) << c.url;
    } else {
      ASSERT_TRUE(s) << c.url;
      EXPECT_EQ((*s)->Handler.get(), c.want) << c.url;
    }
  }
  // The default handler takes only what nothing else matched: /ws/sub was refused above and now
  // connects.
  hub.SetDefaultHandler(fallback);
  auto s = hub.Connect("/ws/sub");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Handler.get(), fallback.get());
}

TEST(HubTest, SessionIdsAndHooks) {
  Hub hub;
  hub.RegisterHandler("/", std::make_shared<RecordingHandler>("h"));
  std::vector<std::string> created, destroyed;
  hub.OnSessionCreated([&](Session& s) { created.push_back(s.ID); });
  hub.OnSessionDestroyed([&](Session& s) { destroyed.push_back(s.ID); });
  auto a = hub.Connect("/");
  auto b = hub.Connect("/");
  ASSERT_TRUE(a && b);
  // An ID is ws_, 14 digits, an underscore and a counter. The counter is captured because the
  // digits vary between runs, while the first two sessions of a new hub must end in 1 and 2.
  std::regex form(R"(ws_\d{14}_(\d+))");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match((*a)->ID, ma, form)) << (*a)->ID;
  ASSERT_TRUE(std::regex_match((*b)->ID, mb, form)) << (*b)->ID;
  EXPECT_EQ(ma[1], "1");
  EXPECT_EQ(mb[1], "2");
  EXPECT_EQ(created.size(), 2u);
  EXPECT_EQ(hub.GetSession((*a)->ID), *a);

  // The result a still holds the session after the hub lets go of it, so its closed state can be
  // checked afterwards.
  hub.Disconnect((*a)->ID);
  hub.Disconnect((*a)->ID);  // second time: nothing
  EXPECT_TRUE((*a)->IsClosed());
  EXPECT_EQ(destroyed, std::vector<std::string>{(*a)->ID});
  EXPECT_EQ(hub.GetSession((*a)->ID), nullptr);

  // Closing the hub ends the sessions that remain, here only b, and runs the destroyed hook for
  // it, which brings the total to two.
  hub.Close();
  EXPECT_TRUE((*b)->IsClosed());
  EXPECT_EQ(destroyed.size(), 2u);
  EXPECT_EQ(hub.SessionCount(), 0u);
}

TEST(HubTest, FailedConnectLeavesNoSession) {
  Hub hub;
  hub.RegisterHandler("/", std::make_shared<RecordingHandler>("h", true));
  auto s = hub.Connect("/");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "connect refused");
  // The session must not stay registered once OnConnect has failed.
  EXPECT_EQ(hub.SessionCount(), 0u);
}

TEST(HubTest, HandleMessage) {
  Hub hub;
  auto h = std::make_shared<RecordingHandler>("h");
  hub.RegisterHandler("/", h);
  auto s = *hub.Connect("/");

  auto r = hub.HandleMessage(s->ID, R"({"type":"echo","request_id":"r1","values":{"v":"x"}})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Payload, "h:\"x\"");
  EXPECT_EQ((*r)->RequestID, "r1");
  // The answer is returned and also queued on the session, hence one pending envelope.
  EXPECT_EQ(s->PendingCount(), 1u);

  // Malformed JSON and a type that is not a string are errors, unlike the unknown type below,
  // which succeeds without an answer.
  EXPECT_FALSE(hub.HandleMessage(s->ID, "not json"));
  EXPECT_FALSE(hub.HandleMessage(s->ID, R"({"type":5})"));
  auto none = hub.HandleMessage(s->ID, R"({"type":"other"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto missing = hub.HandleMessage("ws_nope", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "session not found");
  // Closing the session directly does not remove it from the hub, so the next message fails with
  // "session closed" and not "session not found".
  s->Close();
  auto closed = hub.HandleMessage(s->ID, "{}");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "session closed");
  s->Close();
  EXPECT_EQ(h->closes, 1);  // Close runs once
}

// A full queue refuses the new envelope and keeps those already queued. The session has no
// handler, so Close must cope with a null one.
TEST(HubTest, QueueDropsWhenFullAndRefusesAfterClose) {
  Session s("id", "/", nullptr);
  for (std::size_t i = 0; i < Session::kQueueCapacity; ++i) ASSERT_TRUE(s.Send(env("p")));
  EXPECT_FALSE(s.Send(env("101st")));
  EXPECT_EQ(s.SendChan.Size(), Session::kQueueCapacity);
  s.Close();
  EXPECT_FALSE(s.Send(env("late")));
}

// Each round races 4 threads of 20 sends against Close. Whatever the interleaving, a Send that
// reported success must have left an envelope in the queue, and a refused one must not.
TEST(HubTest, SendRacingCloseNeverQueuesAfterClose) {
  for (int round = 0; round < 50; ++round) {
    Session s("id", "/", nullptr);
    std::atomic<int> accepted{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 20; ++i) accepted += s.Send(env("x")) ? 1 : 0;
      });
    }
    s.Close();
    // All senders must finish before the count is compared, or accepted could still change while
    // the queue is drained.
    for (auto& t : senders) t.join();
    int drained = 0;
    while (s.SendChan.Receive()) ++drained;
    EXPECT_EQ(drained, accepted.load());
  }
}

TEST(HubTest, EnvelopeEncoding) {
  EXPECT_EQ(*EncodeEnvelope(Envelope{}), R"({"payload":""})");
  EXPECT_EQ(*EncodeEnvelope(Envelope{"c", "f", "t", "s", "<p>", "r"}),
            R"({"channel":"c","format":"f","target":"t","swap":"s","payload":"\u003cp\u003e","request_id":"r"})");
}

}  // namespace
}  // namespace pavu::websocket
