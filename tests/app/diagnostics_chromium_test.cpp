// A recording with browser diagnostics on a real headless Chromium (through the wrapper that
// keeps it on loopback): console and network records reach the session socket masked, and
// the stop ends the browser and removes its profile.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "platform/folders.h"

namespace tavro::testing {
namespace {

using namespace app::push;

class Diagnostics : public CoreFixture {
 protected:
  static void SetUpTestSuite() {
    // Before the browser candidate list is first built.
    ASSERT_EQ(::setenv("TAVRO_BROWSER_PATH", TAVRO_CHROMIUM_WRAPPER, 1), 0);
  }
};

TEST_F(Diagnostics, ConsoleAndNetworkRecordsArriveMaskedAndStopEndsTheBrowser) {
  const std::string appURL = backend.URL() + "/app";
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", appURL, "true", "false"));
  WaitLive();
  auto s = Current();
  ASSERT_NE(s->diagCapture, nullptr) << (rec->get(rec->stdoutLines).empty() ? "" : rec->get(rec->stdoutLines)[0]);
  const std::string profile = platform::TempDir() + "/tavro-cdp-profile-" + s->id;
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

  core->session().runStop();
  EXPECT_TRUE(page->WaitPush(StopFinished{}, 0ms));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_TRUE(s->diagCapture->ConsoleQueue().Closed());
}

// The tray's Quit ends the process without stopping the recording, but the browser under
// test and its profile (the tested site's cookies) go first.
TEST_F(Diagnostics, QuitFromTheTrayEndsTheBrowserAndRemovesItsProfile) {
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", backend.URL() + "/app", "true", "false"));
  auto s = Current();
  ASSERT_NE(s->diagCapture, nullptr);
  const std::string profile = platform::TempDir() + "/tavro-cdp-profile-" + s->id;
  ASSERT_TRUE(std::filesystem::exists(profile));
  core->trayQuit();
  {
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->exits, std::vector<int>{0});
  }
  EXPECT_FALSE(std::filesystem::exists(profile));
  bool browserLeft = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(profile) != std::string::npos && cmdline.find("--type=") == std::string::npos) browserLeft = true;
  }
  EXPECT_FALSE(browserLeft) << "the browser outlived the quit";
  ASSERT_TRUE(core->session().tavroDelete());
}

}  // namespace
}  // namespace tavro::testing
