/*
 * Moves the program between signed out and signed in. Both ways in store the token first and then
 * publish the client through adoptClient, so a failure before that leaves the current client in
 * place. signInMu_ is held only to swap or stop the stop source, not during the browser wait, so a
 * cancel can get in.
 */
#include "app/sign_in.h"

#include "applog/applog.h"
#include "platform/keychain.h"
#include "settings/prefs.h"

namespace tavro::app {

void SignIn::adoptClient(std::shared_ptr<backend::Client> c) {
  {
    std::lock_guard lock(st_.mu);
    st_.bk = std::move(c);
    st_.signedI = true;
  }
  uploads_->queue().Wake();  // queued recordings that waited for a token
}

Result<void> SignIn::tavroSignIn(const std::string& token) {
  auto client = backend::NewClient(backend_.BackendURL, token);
  if (auto me = client->Me(); !me) return Wrap("invalid token ({})", me.error());
  if (auto r = st_.svc.tokenSet(token); !r) return Wrap("could not store token: {}", r.error());
  adoptClient(client);
  view_.Show(push::View::setup);
  pickers_->pushProjects();
  pickers_->pushTargets();
  return Ok();
}

namespace {

// Stores the e-mail in the preferences; load and save errors are ignored.
void rememberEmail(const std::string& email) {
  // A failed load skips the save, so defaults do not overwrite the other preferences.
  if (auto p = prefs::Load()) {
    p->Email = email;
    (void)prefs::Save(*p);
  }
}

}  // namespace

Result<std::string> SignIn::tavroSignInBrowser() {
  ++signInsWaiting_;
  // Counts down on every return, TRY's included. A replaced sign-in may overlap its successor: 2
  // falls to 1 and Waiting() stays true.
  struct Ended {
    std::atomic<int>& n;
    ~Ended() { --n; }
  } ended{signInsWaiting_};
  std::stop_source mine;
  {
    // A new sign-in replaces one still waiting (the page may have been reloaded meanwhile).
    std::lock_guard lock(signInMu_);
    // Must precede the assignment, which drops the handle to the older sign-in.
    signInStop_.request_stop();
    signInStop_ = mine;
  }
  auto signedIn = TRY(st_.svc.signInWithBrowser(mine.get_token(), backend_.BackendURL));
  if (auto r = st_.svc.tokenSet(signedIn.Token); !r) return Wrap("could not store token: {}", r.error());
  std::string email = signedIn.Email;
  rememberEmail(email);
  auto client = backend::NewClient(backend_.BackendURL, signedIn.Token);
  if (email.empty()) {
    if (auto me = client->Me()) {
      email = me->Email;
      rememberEmail(email);
    }
  }
  adoptClient(client);
  pickers_->pushProjects();
  pickers_->pushTargets();
  return email;
}

void SignIn::tavroCancelSignIn() {
  std::lock_guard lock(signInMu_);
  if (!signInStop_.stop_requested()) applog::Printf("browser sign-in cancelled");
  signInStop_.request_stop();
}

Result<void> SignIn::tavroSignOut() {
  // An already missing token counts as removed; another error leaves the user signed in.
  if (auto r = st_.svc.tokenDelete(); !r && !Is(r.error(), platform::keychain::kNotFound)) {
    return Wrap("could not remove token: {}", r.error());
  }
  rememberEmail("");
  std::lock_guard lock(st_.mu);
  // Drops only this reference; a running recording keeps its own in ActiveSession.
  st_.bk.reset();
  st_.signedI = false;
  return Ok();
}

}  // namespace tavro::app
