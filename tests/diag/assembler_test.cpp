#include "diag/assembler.h"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "diag_test_util.h"

namespace tavro::diag {
namespace {

using nlohmann::json;
const std::string M(kMask);
const std::string E(kMaskEscaped);

json start(const std::string& id, double ts = 10.0, const std::string& url = "https://h/a") {
  return {{"requestId", id},
          {"type", "XHR"},
          {"timestamp", ts},
          {"request", {{"method", "POST"}, {"url", url}, {"headers", {{"X-A", "1"}}}}}};
}
json response(const std::string& id, int status = 200) {
  return {{"requestId", id},
          {"response",
           {{"status", status}, {"mimeType", "text/plain"}, {"headers", {{"X-B", "2"}}}}}};
}
json finished(const std::string& id, double ts = 10.25) {
  return {{"requestId", id}, {"timestamp", ts}, {"encodedDataLength", 512.0}};
}
json failed(const std::string& id, double ts = 10.5, const char* err = "net::ERR_FAILED") {
  return {{"requestId", id}, {"timestamp", ts}, {"errorText", err}};
}

TEST(NetworkAssemblerTest, FinishedAndFailedRecords) {
  NetworkAssembler a;
  a.RequestWillBeSent(start("1"));
  a.ResponseReceived(response("1"));
  const auto rec = a.LoadingFinished(finished("1"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (NetworkRecord{"POST", "https://h/a", "XHR", 200, "text/plain", 250.0, false,
                                 std::nullopt, Headers{{"X-A", "1"}}, Headers{{"X-B", "2"}},
                                 512, 10.0}));
  EXPECT_FALSE(a.LoadingFinished(finished("1")));  // a second end yields nothing
  EXPECT_FALSE(a.LoadingFailed(failed("1")));

  // A failure after the response keeps the response's fields; failures have no size.
  a.RequestWillBeSent(start("2"));
  a.ResponseReceived(response("2", 503));
  json f = failed("2");
  f["encodedDataLength"] = 100;
  const auto fail = a.LoadingFailed(f);
  ASSERT_TRUE(fail);
  EXPECT_EQ(*fail, (NetworkRecord{"POST", "https://h/a", "XHR", 503, "text/plain", 500.0, true,
                                  "net::ERR_FAILED", Headers{{"X-A", "1"}},
                                  Headers{{"X-B", "2"}}, std::nullopt, 10.0}));
  EXPECT_EQ(a.Pending(), 0u);
}

// A fetch whose answer the page never reads gets no loadingFinished from the browser: once
// its response is old enough it is handed out all the same, complete but for its size;
// requests without a response, and young ones, stay.
TEST(NetworkAssemblerTest, AnsweredButUnreadRequestsAreHandedOut) {
  NetworkAssembler a;
  a.RequestWillBeSent(start("unread", 10.0));
  json r = response("unread", 500);
  r["timestamp"] = 10.1;
  a.ResponseReceived(r);
  a.RequestWillBeSent(start("waiting", 10.0));  // no answer yet
  a.RequestWillBeSent(start("young", 12.0));
  json y = response("young");
  y["timestamp"] = 12.5;
  a.ResponseReceived(y);

  EXPECT_TRUE(a.Unfinished(12.9, 3.0).empty());
  const auto out = a.Unfinished(13.2, 3.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (NetworkRecord{"POST", "https://h/a", "XHR", 500, "text/plain", (10.1 - 10.0) * 1000, false, std::nullopt,
                                   Headers{{"X-A", "1"}}, Headers{{"X-B", "2"}}, std::nullopt, 10.0}));
  EXPECT_EQ(a.Pending(), 2u);
  EXPECT_FALSE(a.LoadingFinished(finished("unread")));  // handed out once only
  // At the end every answered request goes, whatever its age.
  EXPECT_EQ(a.Unfinished(std::numeric_limits<double>::infinity(), 0).size(), 1u);
  EXPECT_EQ(a.Pending(), 1u);
}

// The sweep goes by each request's latest answer: a redirect (a new start under the same id)
// forgets the earlier hop's answer, a second answer moves the time, an ended request is gone.
TEST(NetworkAssemblerTest, UnfinishedGoesByTheLatestAnswerOfTheLatestHop) {
  NetworkAssembler a;
  auto answer = [&](const std::string& id, double at, int status = 200) {
    json r = response(id, status);
    r["timestamp"] = at;
    a.ResponseReceived(r);
  };
  a.RequestWillBeSent(start("redirected", 10.0));
  answer("redirected", 10.1, 302);
  a.RequestWillBeSent(start("redirected", 10.2, "https://h/b"));  // the next hop, unanswered
  a.RequestWillBeSent(start("again", 10.0));
  answer("again", 10.1);
  answer("again", 12.0, 204);
  a.RequestWillBeSent(start("ended", 10.0));
  answer("ended", 10.1);
  ASSERT_TRUE(a.LoadingFinished(finished("ended")));
  a.RequestWillBeSent(start("old", 9.0));
  answer("old", 9.5);

  const auto out = a.Unfinished(14.0, 3.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp, 9.0);
  const auto later = a.Unfinished(15.5, 3.0);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Status, 204);
  EXPECT_EQ(later[0].DurationMs, (12.0 - 10.0) * 1000);
  EXPECT_TRUE(a.Unfinished(std::numeric_limits<double>::infinity(), 0).empty());
  EXPECT_EQ(a.Pending(), 1u);  // the redirected request's next hop has no answer yet
  const auto last = a.LoadingFinished(finished("redirected", 10.4));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->URL, "https://h/b");
  EXPECT_FALSE(last->Status);
}

TEST(NetworkAssemblerTest, UnknownAndInvalidIdsChangeNothing) {
  NetworkAssembler a;
  a.ResponseReceived(response("ghost"));
  EXPECT_FALSE(a.LoadingFinished(finished("ghost")));
  EXPECT_FALSE(a.LoadingFailed(failed("ghost")));
  EXPECT_EQ(a.Pending(), 0u);

  for (const json& id : {json(""), json(5), json(nullptr), json::object()}) {
    json s = start("x");
    s["requestId"] = id;
    a.RequestWillBeSent(s);
  }
  a.RequestWillBeSent(json::array());
  EXPECT_EQ(a.Pending(), 0u);

  a.RequestWillBeSent(start("1"));
  json r = response("1");
  r["requestId"] = "";
  a.ResponseReceived(r);
  a.ResponseReceived({{"requestId", "1"}, {"response", "not an object"}});
  const auto rec = a.LoadingFinished({{"requestId", "1"}});
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Status);
  EXPECT_FALSE(rec->ResponseHeaders);
}

TEST(NetworkAssemblerTest, OptionalFields) {
  NetworkAssembler a;
  // No response: no status, MIME type or response headers; no request headers: empty map.
  a.RequestWillBeSent({{"requestId", "1"}, {"timestamp", 1.0}, {"request", {{"url", "/x"}}}});
  auto rec = a.LoadingFinished({{"requestId", "1"}, {"timestamp", 1.5}});
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Status);
  EXPECT_FALSE(rec->MimeType);
  EXPECT_FALSE(rec->ResponseHeaders);
  EXPECT_TRUE(rec->RequestHeaders.empty());
  EXPECT_FALSE(rec->ResponseSize);
  EXPECT_EQ(rec->DurationMs, 500.0);

  // Without a start timestamp, or without an end timestamp, there is no duration.
  a.RequestWillBeSent({{"requestId", "2"}, {"request", {{"url", "/x"}}}});
  rec = a.LoadingFinished(finished("2"));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->DurationMs);
  EXPECT_EQ(rec->Timestamp, 0);
  a.RequestWillBeSent({{"requestId", "3"}});
  rec = a.LoadingFailed(failed("3"));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->DurationMs);
  a.RequestWillBeSent(start("4"));
  rec = a.LoadingFailed({{"requestId", "4"}, {"timestamp", "10.5"}, {"errorText", ""}});
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->DurationMs);
  EXPECT_FALSE(rec->ErrorText);  // an empty error text is none

  // A start without "request" still makes an entry, with empty method and URL.
  a.RequestWillBeSent({{"requestId", "5"}, {"type", "Other"}});
  rec = a.LoadingFinished({{"requestId", "5"}, {"encodedDataLength", "12"}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Method, "");
  EXPECT_EQ(rec->URL, "");
  EXPECT_EQ(rec->ResourceType, "Other");
  EXPECT_FALSE(rec->ResponseSize);

  // Wrong types count as absent; numbers become integers toward zero; headers keep strings.
  a.RequestWillBeSent(
      {{"requestId", "6"},
       {"type", 3},
       {"timestamp", "1"},
       {"request", {{"method", 1}, {"url", "/y"}, {"headers", {{"A", "a"}, {"N", 1}, {"Z", {}}}}}}});
  a.ResponseReceived({{"requestId", "6"},
                      {"response", {{"status", 404.9}, {"mimeType", 5}, {"headers", "x"}}}});
  rec = a.LoadingFinished({{"requestId", "6"}, {"encodedDataLength", 512.0}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ResourceType, "");
  EXPECT_EQ(rec->Method, "");
  EXPECT_EQ(rec->Status, 404);
  EXPECT_FALSE(rec->MimeType);
  EXPECT_EQ(rec->ResponseHeaders, Headers{});  // a response without headers: empty map
  EXPECT_EQ(rec->RequestHeaders, (Headers{{"A", "a"}}));
  EXPECT_EQ(rec->ResponseSize, 512);
}

TEST(NetworkAssemblerTest, RedirectReplacesEntry) {
  NetworkAssembler a;
  a.RequestWillBeSent(start("1", 10.0, "https://h/old"));
  a.ResponseReceived(response("1", 302));
  a.RequestWillBeSent(start("1", 11.0, "https://h/new"));
  EXPECT_EQ(a.Pending(), 1u);
  const auto rec = a.LoadingFinished(finished("1", 11.5));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->URL, "https://h/new");
  EXPECT_FALSE(rec->Status);  // the first hop's response is gone
  EXPECT_FALSE(rec->ResponseHeaders);
  EXPECT_EQ(rec->DurationMs, 500.0);
  EXPECT_EQ(rec->Timestamp, 11.0);
}

TEST(NetworkAssemblerTest, RedactsAtIntake) {
  NetworkAssembler a;
  a.RequestWillBeSent({{"requestId", "1"},
                       {"request",
                        {{"url", "https://u:p@h/x?token=abc#frag"},
                         {"headers", {{"Authorization", "Basic x"}, {"X-Note", "sk-abcdefghijklmnopq"}}}}}});
  a.ResponseReceived({{"requestId", "1"},
                      {"response", {{"headers", {{"set-cookie", "sid=1"}, {"X-Ok", "fine"}}}}}});
  const auto rec = a.LoadingFinished({{"requestId", "1"}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->URL, "https://u:" + E + "@h/x?token=" + E);
  EXPECT_EQ(rec->RequestHeaders, (Headers{{"Authorization", M}, {"X-Note", M}}));
  EXPECT_EQ(rec->ResponseHeaders, (Headers{{"X-Ok", "fine"}, {"set-cookie", M}}));
}

// Payloads captured from Chromium (see fixtures/capture_fixtures.py).
TEST(NetworkAssemblerTest, RealLifeCycles) {
  NetworkAssembler a;
  std::vector<NetworkRecord> recs;
  for (const char* name : {"network_finished.json", "network_failed.json"}) {
    for (const json& e : testing::LoadEvents(name)) {
      const std::string method = e.at("method");
      const json& p = e.at("params");
      if (method == "Network.requestWillBeSent") a.RequestWillBeSent(p);
      if (method == "Network.responseReceived") a.ResponseReceived(p);
      if (method == "Network.loadingFinished") {
        if (auto r = a.LoadingFinished(p)) recs.push_back(*r);
      }
      if (method == "Network.loadingFailed") {
        if (auto r = a.LoadingFailed(p)) recs.push_back(*r);
      }
    }
  }
  ASSERT_EQ(recs.size(), 2u);
  const NetworkRecord& ok = recs[0];
  EXPECT_EQ(ok.Method, "GET");
  EXPECT_EQ(ok.URL, "http://127.0.0.1:44167/api/data?user=" + E + "&key=" + E);
  EXPECT_EQ(ok.ResourceType, "Fetch");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.MimeType, "application/json");
  ASSERT_TRUE(ok.DurationMs);
  EXPECT_NEAR(*ok.DurationMs, (1077.095708 - 1077.077167) * 1000, 1e-6);
  EXPECT_FALSE(ok.Failed);
  EXPECT_EQ(ok.RequestHeaders.at("Authorization"), M);
  EXPECT_EQ(ok.RequestHeaders.at("X-Trace"), "t1");
  EXPECT_EQ(ok.RequestHeaders.size(), 7u);
  ASSERT_TRUE(ok.ResponseHeaders);
  EXPECT_EQ(ok.ResponseHeaders->at("Content-Type"), "application/json");
  EXPECT_EQ(ok.ResponseSize, 189);
  EXPECT_EQ(ok.Timestamp, 1077.077167);

  const NetworkRecord& bad = recs[1];
  EXPECT_EQ(bad.URL, "http://127.0.0.1:58293/down");
  EXPECT_TRUE(bad.Failed);
  EXPECT_EQ(bad.ErrorText, "net::ERR_CONNECTION_REFUSED");
  EXPECT_FALSE(bad.Status);
  EXPECT_FALSE(bad.ResponseHeaders);
  EXPECT_FALSE(bad.ResponseSize);
  EXPECT_EQ(a.Pending(), 0u);
}

// Several threads feed one assembler: their own requests and a set of shared ids that they
// start, answer and end against each other. Every own request yields exactly one record,
// every shared id at most one per start, and nothing is left over. Run under TSan too.
TEST(NetworkAssemblerTest, ConcurrentFeeding) {
  NetworkAssembler a;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 2000;
  std::atomic<int> ownRecords{0};
  std::atomic<int> sharedRecords{0};
  std::atomic<int> sharedStarts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string own = fmt::format("t{}-{}", t, i);
        a.RequestWillBeSent(start(own));
        a.ResponseReceived(response(own));
        if (auto r = (i % 2 == 0) ? a.LoadingFinished(finished(own)) : a.LoadingFailed(failed(own))) {
          if (r->Status == 200 && r->Method == "POST") ownRecords++;
        }
        const std::string shared = fmt::format("s{}", i % 16);
        if ((i + t) % 3 == 0) {
          a.RequestWillBeSent(start(shared));
          sharedStarts++;
        } else if ((i + t) % 3 == 1) {
          a.ResponseReceived(response(shared));
        } else if (a.LoadingFinished(finished(shared))) {
          sharedRecords++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ownRecords.load(), kThreads * kPerThread);
  const std::size_t left = a.Pending();
  EXPECT_LE(left, 16u);
  EXPECT_LE(sharedRecords.load(), sharedStarts.load());
  for (int i = 0; i < 16; ++i) {
    if (a.LoadingFinished(finished(fmt::format("s{}", i)))) sharedRecords++;
  }
  EXPECT_EQ(a.Pending(), 0u);
  EXPECT_GT(sharedRecords.load(), 0);
}

}  // namespace
}  // namespace tavro::diag
