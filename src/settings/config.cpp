/*
 * Works out the backend address and reads the shortcut settings. load takes the first source that
 * has an answer: the environment variable, then the settings file, then a default picked by
 * development mode. backendFromFile and ShortcutsFromFile each have readFile parse the file anew,
 * and BackendOrigin decides whether the address found there is accepted.
 */
#include "settings/config.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "platform/folders.h"
#include "platform/keychain.h"

namespace tavro::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool loopbackHost(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

}  // namespace

std::optional<std::string> BackendOrigin(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return std::nullopt;
  const std::string scheme(u->scheme());
  const std::string host(u->encoded_host_address());
  // Text such as "localhost:8787" parses with localhost as the scheme and without a host, so it
  // ends here.
  if (host.empty() || u->has_userinfo() || u->has_query() || u->has_fragment()) return std::nullopt;
  if (!u->encoded_path().empty() && u->encoded_path() != "/") return std::nullopt;
  if (scheme != "https" && !(scheme == "http" && loopbackHost(host))) return std::nullopt;
  return scheme + "://" + std::string(u->encoded_host_and_port());
}

namespace {

// The settings file as a JSON object, with its path; nullopt without a readable object (a
// file that is not one is logged when quiet is false).
std::optional<std::pair<std::string, nlohmann::json>> readFile(bool quiet) {
  auto dir = platform::UserConfigDir();
  if (!dir) return std::nullopt;
  std::string path = *dir + "/Tavro/config.json";
  std::ifstream in(path);
  // A file that cannot be opened is not logged, even when quiet is false: having no settings file
  // is normal.
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The false turns exceptions off; malformed text yields a discarded value, which fails the
  // object test below just as an array does.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    if (!quiet) applog::Printf("config: {} is not a JSON object; ignored", path);
    return std::nullopt;
  }
  return std::pair{std::move(path), std::move(doc)};
}

}  // namespace

std::map<std::string, std::string> ShortcutsFromFile() {
  std::map<std::string, std::string> out;
  // The backend's reading of the file has already said when it is not an object.
  auto file = readFile(true);
  if (!file) return out;
  // path and doc refer into file, and the iterator below into doc, so file has to live as long as
  // they are used.
  const auto& [path, doc] = *file;
  const auto it = doc.find("shortcuts");
  if (it == doc.end()) return out;
  if (!it->is_object()) {
    applog::Printf("config: {}: \"shortcuts\" is not an object; the default shortcuts are used", path);
    return out;
  }
  for (const auto& [name, v] : it->items()) {
    if (v.is_string()) {
      out[name] = v.get<std::string>();
    } else if (v.is_null() || (v.is_boolean() && !v.get<bool>())) {
      // The empty string stands for a shortcut turned off, which differs from a name missing from
      // the map: that one keeps its default.
      out[name] = "";
    } else {
      applog::Printf("config: {}: shortcut \"{}\" is neither a key combination nor false; its default is used",
                     path, name);
    }
  }
  return out;
}

std::optional<std::string> backendFromFile() {
  auto file = readFile(false);
  if (!file) return std::nullopt;
  const auto& [path, doc] = *file;
  const auto it = doc.find("backendUrl");
  if (it == doc.end()) return std::nullopt;
  if (it->is_string()) {
    // A refused string falls through to the same log line as a value that is no string at all.
    if (auto origin = BackendOrigin(it->get<std::string>())) return origin;
  }
  applog::Printf("config: {}: backendUrl refused (an https origin, or http on this machine only); the default is used",
                 path);
  return std::nullopt;
}

std::pair<std::string, bool> keychainTokenGetter() {
  auto token = platform::keychain::Get();
  if (!token || token->empty()) return {"", false};
  return {*token, true};
}

Config load(const TokenReader& readToken) {
  Config c;
  // Any text that is not empty switches development mode on, even "0".
  c.DevMode = !env("TAVRO_DEV_MODE").empty();
  if (std::string url = env("TAVRO_BACKEND_URL"); !url.empty()) {
    c.BackendURL = url;
  } else if (std::optional<std::string> file = backendFromFile()) {
    c.BackendURL = *file;
  } else {
    c.BackendURL = c.DevMode ? kDevelopmentBackendURL : kProductionBackendURL;
  }
  // Depends on the stored token and not on where BackendURL came from. In development mode the &&
  // stops before readToken is called.
  c.HasRealBackend = !c.DevMode && readToken().second;
  return c;
}

Config Load() { return load(keychainTokenGetter); }

}  // namespace tavro::config
