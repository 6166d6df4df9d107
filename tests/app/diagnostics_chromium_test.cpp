// A recording with browser diagnostics on a real headless Chromium (through the wrapper that
// keeps it on loopback): console and network records reach the session socket masked, and
// the stop ends the browser and removes its profile.
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "applog/folders.h"
#include "fixture.h"

namespace tavro::testing {
namespace {

class Diagnostics : public CoreFixture {
 protected:
  static void SetUpTestSuite() {
    // Before the browser candidate list is first built.
    ASSERT_EQ(::setenv("TAVRO_BROWSER_PATH", TAVRO_CHROMIUM_WRAPPER, 1), 0);
  }
};

TEST_F(Diagnostics, ConsoleAndNetworkRecordsArriveMaskedAndStopEndsTheBrowser) {
  const std::string appURL = backend.URL() + "/app";
  ASSERT_TRUE(core->tavroStartSession("s1", "display-0", "qa", appURL, "true", "false"));
  auto s = Current();
  ASSERT_NE(s->diagCapture, nullptr) << (rec->get(rec->stdoutLines).empty() ? "" : rec->get(rec->stdoutLines)[0]);
  const std::string profile = applog::TempDir() + "/tavro-cdp-profile-" + s->id;
  EXPECT_TRUE(std::filesystem::exists(profile));

  ASSERT_TRUE(backend.WaitMessage(0, "\"console_log\"", 60s));
  ASSERT_TRUE(backend.WaitMessage(0, "/app/data", 30s));
  ASSERT_TRUE(backend.WaitMessage(0, "loaded", 30s));
  std::string consoleText, networkURL;
  for (const auto& m : backend.SocketMessages(0)) {
    EXPECT_EQ(m.find("abc123secret"), std::string::npos) << m;
    EXPECT_EQ(m.find("k-999"), std::string::npos) << m;
    auto j = nlohmann::json::parse(m);
    if (j["type"] == "console_log" && j["payload"]["level"] == "log") consoleText = j["payload"]["text"];
    if (j["type"] == "network_request" && j["payload"]["url"].get<std::string>().find("/app/data") != std::string::npos) {
      networkURL = j["payload"]["url"];
    }
  }
  EXPECT_EQ(consoleText, "checkout \u2022\u2022\u2022");
  EXPECT_EQ(networkURL, backend.URL() + "/app/data?apikey=%E2%80%A2%E2%80%A2%E2%80%A2&page=%E2%80%A2%E2%80%A2%E2%80%A2");

  core->runStop();
  EXPECT_TRUE(page->WaitEval("window.tavroStopFinished()", 0ms));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_TRUE(s->diagCapture->ConsoleQueue().Closed());
}

}  // namespace
}  // namespace tavro::testing
