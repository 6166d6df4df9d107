#include "settings/config.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tavro::config {
namespace {

using tavro::testing::ScopedEnv;

TEST(ConfigTest, EnvironmentAndTokenCases) {
  const char* unset = nullptr;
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

TEST(ConfigTest, ProductionOriginIsHttps) {
  EXPECT_TRUE(std::string_view(kProductionBackendURL).starts_with("https://"));
  EXPECT_FALSE(std::string_view(kProductionBackendURL).ends_with("/"));
}

}  // namespace
}  // namespace tavro::config
