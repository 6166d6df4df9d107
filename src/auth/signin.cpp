/*
 * Signs the user in through a browser and ends with a token from the backend. SignInWithBrowser
 * checks the backend URL, starts the loopback server, sends the browser to the sign-in page with
 * that server's address, and waits for the one-time code the server puts in a channel.
 * exchangeCode then posts the code to the backend, and decodeToken reads the answer. The server
 * must be listening before the browser opens, since its port is part of the URL, and one deadline
 * covers both the wait and the exchange.
 */
#include "auth/signin.h"

#include <cstdio>
#include <sstream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "auth/callback_server.h"
#include "backend/http.h"
#include "base/channel.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "platform/open.h"

namespace tavro::auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTokenAnswerBytes = 1u << 20;

constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Signed in — Tavro</title>
<style>
html,body{height:100%;margin:0}
body{background:#1B1814;display:flex;align-items:center;justify-content:center;font-family:system-ui,-apple-system,"Segoe UI",sans-serif}
.card{box-sizing:border-box;width:calc(100% - 32px);max-width:380px;background:#241F1A;border:1px solid #3E3833;border-radius:16px;padding:32px 28px;text-align:center}
.mark{display:block;margin:0 auto 18px}
h1{font-family:Georgia,"Times New Roman",serif;font-weight:400;color:#FBF8F1;font-size:22px;margin:0 0 10px}
p{color:#A99E90;font-size:14px;line-height:1.5;margin:0}
</style>
</head>
<body>
<main class="card">
<svg class="mark" width="40" height="40" viewBox="0 0 40 40" aria-hidden="true">
<g fill="none" stroke="#E9DFC9" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round">
<path d="M4 13V4h9"/><path d="M27 4h9v9"/><path d="M36 27v9h-9"/><path d="M13 36H4v-9"/>
</g>
<circle cx="20" cy="20" r="5" fill="#C66B47"/>
</svg>
<h1>You're signed in</h1>
<p>Return to the Tavro app — you can close this tab.</p>
</main>
</body>
</html>
)";


// An answer of null, or one without a token, yields an empty Token and no error here; exchangeCode
// turns that into a failure. Members of the wrong type are errors, while a missing or null email
// just leaves Email empty.
Result<SignInResult> decodeToken(const std::string& body) {
  nlohmann::json v;
  try {
    // Extraction with >> stops after one JSON value, so text following it is not examined.
    std::istringstream in(body);
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    // A blank body, such as that of a 204 answer, is reported as EOF instead of a parser message.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Error("EOF");
    return Errorf("json: {}", backend::JSONErrorText(e.what()));
  }
  SignInResult out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Errorf("json: cannot unmarshal {} into the token answer", v.type_name());
  if (auto t = v.find("token"); t != v.end() && !t->is_null()) {
    if (!t->is_string()) return Errorf("json: cannot unmarshal {} into field \"token\" of type string", t->type_name());
    out.Token = t->get<std::string>();
  }
  if (auto u = v.find("user"); u != v.end() && !u->is_null()) {
    if (!u->is_object()) return Errorf("json: cannot unmarshal {} into field \"user\"", u->type_name());
    if (auto e = u->find("email"); e != u->end() && !e->is_null()) {
      if (!e->is_string()) return Errorf("json: cannot unmarshal {} into field \"user.email\" of type string", e->type_name());
      out.Email = e->get<std::string>();
    }
  }
  return out;
}

// Trades the one-time code for a token at the backend, within the deadline.
Result<SignInResult> exchangeCode(std::stop_token stop, Clock::time_point deadline,
                                  const boost::urls::url& backend, const std::string& code) {
  // The backend URL's own path, query and fragment are dropped: one ending in /x?y=1 is still
  // posted to at /api/auth/token on the same host and port.
  boost::urls::url u = backend;
  u.set_path("/api/auth/token");
  u.remove_query();
  u.remove_fragment();
  JsonWriter w;
  w.BeginObject().Field("code", code).EndObject();
  auto body = w.Finish();
  if (!body) return Wrap("auth: build token request: {}", body.error());

  backend::HttpRequest req;
  req.Method = "POST";
  req.URL = std::string(u.buffer());
  req.Headers = {"Content-Type: application/json"};
  req.Body = std::move(*body);
  req.Deadline = deadline;
  req.Stop = stop;
  req.MaxBody = kMaxTokenAnswerBytes;
  auto resp = backend::DoHTTP(req);
  if (!resp) {
    if (Is(resp.error(), backend::kBuildRequest)) return Wrap("auth: build token request: {}", resp.error());
    return Wrap("auth: token exchange: {}", resp.error());
  }
  if (resp->Status < 200 || resp->Status > 299) {
    return Errorf("auth: token exchange failed (HTTP {})", resp->Status);
  }
  // Checked before decoding, so a cut answer is reported by its size and not as broken JSON.
  if (resp->Truncated) {
    return Wrap("auth: decode token response: {}", Errorf("answer larger than {} bytes", kMaxTokenAnswerBytes));
  }
  auto tok = decodeToken(resp->Body);
  if (!tok) return Wrap("auth: decode token response: {}", tok.error());
  if (tok->Token.empty()) return Error("auth: token exchange returned an empty token");
  return tok;
}

}  // namespace

// kPage has static storage, so the returned view stays valid for the whole run.
std::string_view SignedInPage() { return kPage; }

Result<SignInResult> SignInWithBrowser(std::stop_token stop, std::string_view backendURL,
                                       const SignInOptions& opts) {
  auto parsed = boost::urls::parse_uri(backendURL);
  if (!parsed) return Wrap("auth: bad backend URL: {}", Error(parsed.error().message()));
  boost::urls::url backend = *parsed;
  // Only web origins: the sign-in URL goes to the desktop's opener, which would also run
  // other schemes (file:, custom handlers).
  if ((backend.scheme() != "http" && backend.scheme() != "https") || backend.host().empty()) {
    return Wrap("auth: bad backend URL: {}",
                Errorf("{} is not an http or https URL with a host", Quote(backendURL)));
  }

  Channel<std::string> codes(1);  // outlives the server, which offers codes to it
  auto server = CallbackServer::Start(codes);
  if (!server) return Wrap("auth: callback listener: {}", server.error());
  const int port = (*server)->Port();

  boost::urls::url signIn = backend;
  signIn.set_path("/auth/app");
  // set_encoded_query takes text that is already encoded, so the call-back address is escaped
  // first; its port is the one the server actually got.
  signIn.set_encoded_query("cb=" + QueryEscape(fmt::format("http://localhost:{}", port)));
  signIn.remove_fragment();
  const std::string signInURL(signIn.buffer());

  std::fputs(fmt::format("[auth] opening browser → {} (callback port {})\n", signInURL, port).c_str(), stdout);
  std::fflush(stdout);
  auto opened = opts.open ? opts.open(signInURL) : platform::Open(signInURL);
  if (!opened) return Wrap("auth: open browser: {}", opened.error());

  // Counted from when the opener returns. With a wait of 120 seconds and a code arriving after
  // 100, the exchange has 20 left.
  const Clock::time_point deadline = Clock::now() + opts.wait;
  // If stop was already requested, the callback runs right here and closes the channel before the
  // wait. Being declared after codes, it is unregistered before the channel is destroyed.
  std::stop_callback cancel(stop, [&codes] { codes.Close(); });  // wakes the wait below
  std::string code;
  // Any status but kOk ends here, so a stop gives the same error as a passed deadline.
  if (codes.ReceiveUntil(deadline, code) != RecvStatus::kOk) {
    return Error("auth: sign-in timed out — no callback received from the browser");
  }
  return exchangeCode(stop, deadline, backend, code);
  // The server (then the listener) closes as `server` goes out of scope, on every path.
}

}  // namespace tavro::auth
