// The backend configuration, read afresh from the environment on every Load.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tavro::config {

// The production backend origin: the default BackendURL outside development mode.
inline constexpr std::string_view kProductionBackendURL = "https://tavro.tolvane.com";
// The development default (TAVRO_DEV_MODE set).
inline constexpr std::string_view kDevelopmentBackendURL = "http://localhost:8787";

struct Config {
  std::string BackendURL;  // no trailing slash
  bool DevMode = false;
  bool HasRealBackend = false;
};

// Returns the stored token and whether one was found.
using TokenReader = std::function<std::pair<std::string, bool>()>;

// Reads the credential store; found when the read succeeded and the token is not empty.
std::pair<std::string, bool> keychainTokenGetter();

// Builds the configuration; the token reader is consulted only outside development mode.
Config load(const TokenReader& readToken);

// load with keychainTokenGetter.
Config Load();

}  // namespace tavro::config
