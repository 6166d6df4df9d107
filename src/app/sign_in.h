// Signing in (with a token, or in the browser with a loopback call-back) and out: the
// credential store, the preferences' e-mail and the signed-in backend client.
//
// Thread contract: every method from any thread (the bindings run them on tasks of their
// own). The browser sign-in waiting now is guarded by a lock of its own; a new one replaces
// it, and tavroCancelSignIn ends it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "app/parts.h"
#include "app/pickers.h"
#include "app/uploads.h"

namespace tavro::app {

class SignIn : public Part {
 public:
  SignIn(Parts p, std::shared_ptr<Pickers> pickers, std::shared_ptr<Uploads> uploads)
      : Part(std::move(p)), pickers_(std::move(pickers)), uploads_(std::move(uploads)) {}

  Result<void> tavroSignIn(const std::string& token);
  // Waits for the browser's call-back; the e-mail of the account on success.
  Result<std::string> tavroSignInBrowser();
  // Gives up a browser sign-in that is waiting; its call-back port is free on return.
  void tavroCancelSignIn();
  Result<void> tavroSignOut();
  // Whether a browser sign-in waits for its call-back.
  bool Waiting() const { return signInsWaiting_.load() > 0; }

 private:
  // Stores a signed-in client and marks the user signed in.
  void adoptClient(std::shared_ptr<backend::Client> c);

  const std::shared_ptr<Pickers> pickers_;
  const std::shared_ptr<Uploads> uploads_;
  std::mutex signInMu_;                 // guards signInStop_
  std::stop_source signInStop_;         // the browser sign-in waiting now
  std::atomic<int> signInsWaiting_{0};  // browser sign-ins not yet ended
};

}  // namespace tavro::app
