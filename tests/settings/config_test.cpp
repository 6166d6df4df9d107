/*
 * Checks how the configuration is put together: a backend URL from the environment comes before
 * one from config.json, and the built-in production URL is the fallback, with a localhost one in
 * dev mode. load is given the token reader as a function, so the tests can feed it a token and
 * count the reads. The file tests point XDG_CONFIG_HOME at a temporary folder and rewrite
 * config.json there between calls.
 */
#include "settings/config.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tavro::config {
namespace {

using tavro::testing::ScopedEnv;

TEST(ConfigTest, EnvironmentAndTokenCases) {
  const char* unset = nullptr;
  // Dev mode depends on whether the variable has text, not on what it says: "0" and "false" switch
  // it on as well. It also rules out a real backend, whatever the token; outside it,
  // HasRealBackend follows tokenFound.
  const struct {
    const char* devMode;
    const char* backendURL;
    bool tokenFound;
    std::string wantURL;
    bool wantDev;
    bool wantReal;
    int wantReads;
  } cases[] = {
      {unset, unset, false, std::string(kProductionBackendURL), false, false, 1},
      {unset, unset, true, std::string(kProductionBackendURL), false, true, 1},
      {"", "", true, std::string(kProductionBackendURL), false, true, 1},
      {"1", unset, true, "http://localhost:8787", true, false, 0},
      {"0", unset, false, "http://localhost:8787", true, false, 0},
      {"false", "", false, "http://localhost:8787", true, false, 0},
      {"1", "http://127.0.0.1:9999", true, "http://127.0.0.1:9999", true, false, 0},
      {unset, "https://staging.example.test", true, "https://staging.example.test", false, true, 1},
  };
  for (const auto& c : cases) {
    ScopedEnv dev("TAVRO_DEV_MODE", c.devMode);
    ScopedEnv url("TAVRO_BACKEND_URL", c.backendURL);
    int reads = 0;
    // The reader returns the token and whether one was found. In dev mode it must not be called at
    // all, hence the count of 0 in those rows.
    const Config cfg = load([&] {
      ++reads;
      return std::pair<std::string, bool>(c.tokenFound ? "tok" : "", c.tokenFound);
    });
    SCOPED_TRACE(::testing::Message() << "dev=" << (c.devMode ? c.devMode : "<unset>")
                                      << " url=" << (c.backendURL ? c.backendURL : "<unset>"));
    EXPECT_EQ(cfg.BackendURL, c.wantURL);
    EXPECT_EQ(cfg.DevMode, c.wantDev);
    EXPECT_EQ(cfg.HasRealBackend, c.wantReal);
    EXPECT_EQ(reads, c.wantReads);
  }
}

TEST(ConfigTest, BackendOrigins) {
  // An accepted URL comes back without its trailing slash: ":8443/" gives ":8443". Plain http
  // passes only for this machine, and the host must match whole: 127.0.0.1.example.org merely
  // begins like a loopback address.
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"https://tavro.example.org", "https://tavro.example.org"},
      {"https://tavro.example.org:8443/", "https://tavro.example.org:8443"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://localhost:8787/", "http://localhost:8787"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://tavro.example.org", std::nullopt},      // plain http elsewhere
      {"http://127.0.0.1.example.org", std::nullopt},  // not this machine
      {"https://tavro.example.org/api", std::nullopt},  // an origin, not a path
      {"https://u:p@tavro.example.org", std::nullopt},
      {"https://tavro.example.org/?x=1", std::nullopt},
      {"ftp://tavro.example.org", std::nullopt},
      {"tavro.example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BackendOrigin(c.in), c.want) << c.in;
}

// The settings file names the backend unless TAVRO_BACKEND_URL does; a refused or broken
// file leaves the default.
TEST(ConfigTest, SettingsFileBackend) {
  tavro::testing::TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  // A value left in TAVRO_BACKEND_URL would win over the file, and dev mode would change the
  // default, so both are cleared.
  ScopedEnv dev("TAVRO_DEV_MODE", nullptr);
  ScopedEnv url("TAVRO_BACKEND_URL", nullptr);
  std::filesystem::create_directories(dir.path() + "/Tavro");
  const std::string file = dir.path() + "/Tavro/config.json";
  // Runs load afresh on each call, so each check sees the file as last written.
  auto backend = [] { return load([] { return std::pair<std::string, bool>("", false); }).BackendURL; };
  EXPECT_EQ(backend(), kProductionBackendURL);  // no file
  for (const auto& [content, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"backendUrl": "https://tavro.self-hosted.test/"})", "https://tavro.self-hosted.test"},
           {R"({"backendUrl": "http://tavro.self-hosted.test"})", std::string(kProductionBackendURL)},
           {R"({"backendUrl": 42})", std::string(kProductionBackendURL)},
           {R"({"other": 1})", std::string(kProductionBackendURL)},
           {"{not json", std::string(kProductionBackendURL)},
       }) {
    tavro::testing::WriteFile(file, content);
    EXPECT_EQ(backend(), want) << content;
  }
  tavro::testing::WriteFile(file, R"({"backendUrl": "https://tavro.self-hosted.test"})");
  // The file now holds an address that would be accepted, so the environment is seen to win over a
  // usable value and not over a refused one.
  ScopedEnv override("TAVRO_BACKEND_URL", "http://127.0.0.1:9999");
  EXPECT_EQ(backend(), "http://127.0.0.1:9999");
}

// The "shortcuts" object: texts as given, false and null turn one off, other types and a
// "shortcuts" that is no object are left out.
TEST(ConfigTest, SettingsFileShortcuts) {
  tavro::testing::TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  EXPECT_TRUE(ShortcutsFromFile().empty());  // no file
  std::filesystem::create_directories(dir.path() + "/Tavro");
  const std::string file = dir.path() + "/Tavro/config.json";
  using Map = std::map<std::string, std::string>;
  // In the map an empty text means turned off, while a missing key means the file gave no usable
  // setting: false gives "", but true, 7 and a list leave no key.
  for (const auto& [content, want] : std::vector<std::pair<std::string, Map>>{
           {R"({"shortcuts": {"pauseResume": "Ctrl+F9", "screenshot": false, "finish": null, "marker": ""}})",
            Map{{"pauseResume", "Ctrl+F9"}, {"screenshot", ""}, {"finish", ""}, {"marker", ""}}},
           {R"({"shortcuts": {"pauseResume": true, "screenshot": 7, "finish": ["Ctrl+U"]}})", Map{}},
           {R"({"shortcuts": "Ctrl+Alt+P"})", Map{}},
           {R"({"backendUrl": "https://tavro.self-hosted.test"})", Map{}},
           {"{not json", Map{}},
       }) {
    tavro::testing::WriteFile(file, content);
    EXPECT_EQ(ShortcutsFromFile(), want) << content;
  }
}

TEST(ConfigTest, ProductionOriginIsHttps) {
  EXPECT_TRUE(std::string_view(kProductionBackendURL).starts_with("https://"));
  // The same form BackendOrigin returns, without a closing slash.
  EXPECT_FALSE(std::string_view(kProductionBackendURL).ends_with("/"));
}

}  // namespace
}  // namespace tavro::config
