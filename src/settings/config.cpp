#include "settings/config.h"

#include <cstdlib>

#include "settings/keychain.h"

namespace tavro::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::pair<std::string, bool> keychainTokenGetter() {
  auto token = keychain::Get();
  if (!token || token->empty()) return {"", false};
  return {*token, true};
}

Config load(const TokenReader& readToken) {
  Config c;
  c.DevMode = !env("TAVRO_DEV_MODE").empty();
  if (std::string url = env("TAVRO_BACKEND_URL"); !url.empty()) {
    c.BackendURL = url;
  } else {
    c.BackendURL = c.DevMode ? kDevelopmentBackendURL : kProductionBackendURL;
  }
  c.HasRealBackend = !c.DevMode && readToken().second;
  return c;
}

Config Load() { return load(keychainTokenGetter); }

}  // namespace tavro::config
