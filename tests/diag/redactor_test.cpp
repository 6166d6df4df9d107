#include "diag/redactor.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag_test_util.h"

namespace tavro::diag {
namespace {

const std::string M(kMask);
const std::string E(kMaskEscaped);

// One row of a table: the input and what redaction makes of it.
struct Case {
  std::string in;
  std::string want;
};

TEST(RedactTextTest, Patterns) {
  const Case cases[] = {
      // The bearer pattern masks scheme and token, then the key pattern takes the header
      // name together with the masked value.
      {"Authorization: Bearer abc.def-123", M},
      // The key pattern's value runs to white space, "&" or a quote, so it takes the "}".
      {"headers: {authorization: bearer x_y.z}", "headers: {" + M},
      {"BEARER \t tok", M},
      {"Authorization: abc123", M},
      {"bearer", "bearer"},
      {"token=abc123&x=1", M + "&x=1"},
      {"retry with API_KEY = xyz and more", "retry with " + M + " and more"},
      {"api-key:v apikey:w Api_Key=u", M + " " + M + " " + M},
      {"Secret:value\tnext", M + "\tnext"},
      {"password= ", "password= "},
      {"password=pässwörd€ next", M + " next"},
      {"jwt eyJhbGciOi", "jwt eyJhbGciOi"},           // 7 characters after eyJ
      {"jwt eyJhbGciOiJI.", "jwt " + M},              // 10 after eyJ
      {"sk-abcdefghijklmnop!", M + "!"},               // 16 letters
      {"sk-abcdefghijklmno", "sk-abcdefghijklmno"},   // 15
      {"SK-ABCDEFGHIJKLMNOP", "SK-ABCDEFGHIJKLMNOP"},  // letter case significant
      {"a eyJ0eXAiOiJKV1Qi.x b sk-0123456789abcdefXYZ c",
       "a " + M + " b " + M + " c"},
      {"no secrets here", "no secrets here"},
      {"", ""},
      // \s is ASCII white space only: a no-break space does not join "bearer" and a token.
      {"bearer\u00a0tok", "bearer\u00a0tok"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;
}

TEST(RedactTextTest, LimitCountsCodePointsAfterRedaction) {
  const std::string marker(kTruncatedMarker);
  const struct {
    std::string unit;  // one code point (or one invalid byte)
  } units[] = {{"a"}, {"é"}, {"€"}, {"😀"}, {"\xff"}};
  for (const auto& u : units) {
    std::string exact;
    for (std::size_t i = 0; i < kTextLimit; ++i) exact += u.unit;
    EXPECT_EQ(RedactText(exact), exact) << u.unit;
    std::string over = exact + u.unit;
    EXPECT_EQ(RedactText(over), exact + marker) << u.unit;
  }
  // A long text that a mask shortens below the limit is not cut.
  EXPECT_EQ(RedactText("token=" + std::string(5000, 'a')), M);
  // Cut text stays valid UTF-8 whatever the byte position of the limit.
  std::string mixed;
  for (int i = 0; i < 5000; ++i) mixed += (i % 3 == 0) ? "😀" : (i % 3 == 1 ? "é" : "x");
  const std::string out = RedactText(mixed);
  EXPECT_TRUE(utf8::Valid(out));
  EXPECT_EQ(utf8::CodePoints(out), kTextLimit + utf8::CodePoints(marker));
}

TEST(RedactURLTest, Cases) {
  const Case cases[] = {
      {"https://user:pw@example.com/x", "https://user:" + E + "@example.com/x"},
      {"https://user:@example.com/x", "https://user:" + E + "@example.com/x"},
      {"HTTPS://Example.COM/A?x=1", "https://Example.COM/A?x=" + E},
      {"/api/v1?token=abc#x", "/api/v1?token=" + E},
      {"//cdn.example.com/lib.js?k=v", "//cdn.example.com/lib.js?k=" + E},
      {"app.js?v=3#top", "app.js"},
      {"app.js#top?v=3", "app.js"},
      {"http://h/?a+b=1", "http://h/?a%2Bb=" + E},
      {"http://h/?%41=1&=2", "http://h/?%2541=" + E + "&=" + E},
      {"http://h/?a=1?b=2", "http://h/?a=" + E},
      {"http://h/?", "http://h/?"},
      {"http://h/?&&", "http://h/"},
      {"http://h/p#frag", "http://h/p"},
      {"http://[::1]:8080/x?q=1", "http://[::1]:8080/x?q=" + E},
      {"blob:http://h/uuid", "blob:http://h/uuid"},
      {"", ""},
      // Text that is no RFC 3986 reference is only cut at "?" or "#" ...
      {"http://h/a b?x=1#y", "http://h/a b"},
      {"http://h/ü?x=1", "http://h/ü"},
      // ... but never keeps a password.
      {"http://u:p w@h/x?y", "http://u:" + E + "@h/x"},
      {"//u:p@h/a b", "//u:" + E + "@h/a b"},
      {"note: see http://x/a b", "note: see http://x/a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactURLTest, RawQueryRewrite) {
  EXPECT_EQ(redactRawQuery("x?a b=1&c=2"), "a+b=" + E + "&c=" + E);
  EXPECT_EQ(redactRawQuery("x?é=1"), "%C3%A9=" + E);
  EXPECT_EQ(redactRawQuery("x?"), "");
  EXPECT_EQ(redactRawQuery("no query"), "");
}

TEST(RedactHeadersTest, SensitiveNamesAnyCaseOthersThroughText) {
  const Headers in = {
      {"Cookie", "a=1"},
      {"COOKIE", "b=2"},
      {"cookie", "c=3"},
      {"Set-Cookie", "sid=x"},
      {"Proxy-Authorization", "Basic Zm9v"},
      {"X-Api-Key", "k"},
      {"x-auth-token", "t"},
      {"X-CSRF-Token", "c"},
      {"Api-Key", "k"},
      {"X-Amz-Security-Token", "s"},
      {"Authorization", "Basic Zm9vOmJhcg=="},
      {"x-api-\u212Aey", "kelvin"},  // lower-cases to x-api-key
      {"X-Forwarded", "Bearer abc.def"},
      {"Accept", "text/html"},
      {"X-Long", std::string(5000, 'z')},
  };
  const Headers out = RedactHeaders(in);
  ASSERT_EQ(out.size(), in.size());
  for (const auto& [name, value] : out) {
    if (name == "X-Forwarded") {
      EXPECT_EQ(value, M);
    } else if (name == "Accept") {
      EXPECT_EQ(value, "text/html");
    } else if (name == "X-Long") {
      EXPECT_EQ(value, std::string(kTextLimit, 'z') + std::string(kTruncatedMarker));
    } else {
      EXPECT_EQ(value, M) << name;
    }
  }
  EXPECT_TRUE(RedactHeaders({}).empty());
}

// Credentials that passed unmasked before: each row names its way through.
TEST(RedactTest, ClosesTheGaps) {
  const Case text[] = {
      // Secrets inside quoted text: the value goes, the name and the quotes stay.
      {R"({"password":"hunter2","user":"bob"})", R"({"password":")" + M + R"(","user":"bob"})"},
      {"password: 'secret' then", "password: '" + M + "' then"},
      {"password:\"secret\"", "password:\"" + M + "\""},
      {R"({"access_token":"a\"b\\","n":1})", R"({"access_token":")" + M + R"(","n":1})"},
      {R"(body {\"token\":\"abc123\",\"id\":7})", R"(body {\"token\":\")" + M + R"(\",\"id\":7})"},
      {R"({"token":123456, "apiKey" : true})", R"({"token":)" + M + R"(, "apiKey" : )" + M + "}"},
      {"init({apiKey: 'k-1', region: 'eu'})", "init({apiKey: '" + M + "', region: 'eu'})"},
      {R"({"secret":"never closed)", R"({"secret":")" + M},
      // An object value is left for its own members.
      {R"({"token":{"id":"x","secret":"y"}})", R"({"token":{"id":"x","secret":")" + M + "\"}}"},
      // Cookie header lines: the pairs go, text after them stays.
      {"Cookie: sid=abc123; theme=dark", M},
      {"request Cookie:sid=abc; b=2 sent", "request " + M + " sent"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly\nnext", M + "\nnext"},
      {R"({"Cookie":"sid=abc"})", R"({"Cookie":")" + M + "\"}"},
      // Authorization lines with another scheme lose their credentials too.
      {"Authorization: Basic Zm9vOmJhcg== sent", M + " sent"},
      {"proxy-authorization: Negotiate YIIGhgYGKwYB", M},
  };
  for (const auto& c : text) EXPECT_EQ(RedactText(c.in), c.want) << c.in;

  const Case urls[] = {
      // A token as user information: alone, or as the user name beside a password.
      {"https://ghp_0123456789abcdefghij0123@github.com/o/r", "https://" + E + "@github.com/o/r"},
      {"https://user@example.com/x", "https://" + E + "@example.com/x"},
      {"https://0123456789abcdef0123456789:x-oauth-basic@h/", "https://" + E + ":" + E + "@h/"},
      {"http://tok en@h/a b", "http://" + E + "@h/a b"},  // no RFC 3986 reference
      // JSON Web Tokens and sk- keys in the path.
      {"https://h/reset/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln/done",
       "https://h/reset/" + E + "/done"},
      {"https://h/v1/keys/sk-abcdefghijklmnop1234?x=1", "https://h/v1/keys/" + E + "?x=" + E},
      {"/r/eyJhbGciOiJIUzI1NiJ9.e30.x", "/r/" + E},
      {"http://h/a b/eyJhbGciOiJIUzI1NiJ9?q", "http://h/a b/" + E},
      // Query pieces without "=".
      {"https://example.com/p?a=1&&flag&b=2#frag", "https://example.com/p?a=" + E + "&" + E + "&b=" + E},
      {"https://h/cb?ghp_0123456789abcdef", "https://h/cb?" + E},
      // data: URLs keep their media type only.
      {"data:text/plain,password=hunter2", "data:text/plain," + E},
      {"DATA:image/png;base64,iVBORw0KGgo=", "data:image/png;base64," + E},
      {"data:no-comma", "data:" + E},
      {"data:text/plain#x,y", "data:" + E},
  };
  for (const auto& c : urls) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;

  // Headers that name a credential without being on the fixed list; their neighbours stay.
  Headers in;
  for (const char* name : {"X-Access-Token", "X-Goog-Api-Key", "Private-Token", "X-XSRF-TOKEN",
                           "X-Session-Id", "Authentication", "X-Authorization",
                           "X-Hub-Signature-256", "X-RapidAPI-Key", "X-Client-Secret",
                           "X-User-Password", "Cookie2"}) {
    in.emplace(name, "plain-value-1234");
  }
  const std::set<std::string> others = {"WWW-Authenticate", ":authority", "Accept",
                                        "Content-Type", "X-Request-Id"};
  for (const std::string& name : others) in.emplace(name, "plain-value-1234");
  for (const auto& [name, value] : RedactHeaders(in)) {
    const bool kept = others.contains(name);
    EXPECT_EQ(value, kept ? "plain-value-1234" : M) << name;
  }
}

TEST(RedactTest, ConcurrentCallsAgree) {
  // The compiled tables are shared: the first use races here on purpose.
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < 200; ++i) {
        got[t] = RedactText("Authorization: Bearer abc token=x") + RedactURL("http://h/?a=1") +
                 RedactHeaders({{"Cookie", "x"}}).at("Cookie");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, M + " " + M + "http://h/?a=" + E + M);
}

}  // namespace
}  // namespace tavro::diag
