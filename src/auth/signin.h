// Browser sign-in: opens the backend's sign-in page in the desktop's browser, takes the
// one-time code that the browser brings back to a loopback call-back server, and trades it
// for a bearer token. Keeps no state between calls.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::auth {

struct SignInResult {
  std::string Token;
  std::string Email;  // empty when the backend names no user
};

struct SignInOptions {
  // Opens the sign-in URL; the desktop's default handler (platform::Open) when unset.
  std::function<Result<void>(const std::string& url)> open;
  // How long to wait for the call-back; also the limit of the exchange that follows.
  std::chrono::milliseconds wait = std::chrono::minutes(5);
};

// Blocks until the browser has come back with a code and the code has been exchanged, the
// wait has run out, or stop is requested. The call-back listeners (127.0.0.1 and [::1], one
// port the system picks) and their server live only for the call: all are closed on every
// way out. The exchange's answer is read up to a size limit.
Result<SignInResult> SignInWithBrowser(std::stop_token stop, std::string_view backendURL,
                                       const SignInOptions& opts = {});

// The page every call-back request gets.
std::string_view SignedInPage();

}  // namespace tavro::auth
