// The backend configuration, read afresh from the environment on every Load.
#pragma once

#include <functional>
#include <map>
#include <optional>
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

// "scheme://host[:port]" of an https URL, or of an http one on this machine (localhost,
// 127.x.x.x, [::1]), with nothing after the host but "/"; nullopt for anything else.
std::optional<std::string> BackendOrigin(std::string_view text);

// The backend origin named by $XDG_CONFIG_HOME/Tavro/config.json ({"backendUrl": "..."}), or
// nullopt without one. A file that cannot be read as JSON, or an origin BackendOrigin refuses,
// is logged with the file's path and ignored.
std::optional<std::string> backendFromFile();

// The recording controls' shortcuts named by the same file's "shortcuts" object, e.g.
// {"shortcuts": {"pauseResume": "Ctrl+Alt+F9", "finish": ""}}: each name present with its
// text ("", false or null turn that shortcut off). Names left out keep their defaults; a value
// of another type is logged with the file's path and left out. Empty without a file.
std::map<std::string, std::string> ShortcutsFromFile();

// Builds the configuration: the backend is TAVRO_BACKEND_URL, else the settings file's,
// else the development or production default; the token reader is consulted only outside
// development mode.
Config load(const TokenReader& readToken);

// load with keychainTokenGetter.
Config Load();

}  // namespace tavro::config
