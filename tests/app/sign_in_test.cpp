// Signing in with a token or in the browser, and signing out, as the page calls them.
#include "fixture.h"
#include "settings/prefs.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using namespace app::push;

// Calls the page's sign-in and sign-out functions and checks what they leave behind: the JSON
// reply, the recorded token, the saved e-mail, the core's signed-in state and the pushes. A
// refused call replies with its message as a JSON string. Every test also swaps one callback in
// svc, and MakeCore and Wire follow so that the next page call runs on a core built with it.
bool listed(const Projects& p) { return !p.list.empty(); }

using SignInTest = PrefsCoreFixture;

TEST_F(SignInTest, TokenSignInStoresOnlyAnAcceptedToken) {
  SignOutState();
  Wire();
  // Cleared before the rejected call rather than after it, so evals[0] being the setup view also
  // shows that the refused sign-in pushed nothing of its own ahead of it.
  page->ClearPushes();
  auto rejected = page->Call("tavroSignIn", R"(["bad-token"])");
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.json, R"x("invalid token (backend: GET /api/app/me HTTP 401: unauthorized)")x");
  // Counts writes, not the token left over: the backend's 401 has to end the sign-in before the
  // store is touched.
  EXPECT_EQ(rec->tokenSets, 0);
  EXPECT_FALSE(core->state().signedI);
  EXPECT_EQ(core->state().client(), nullptr);

  auto accepted = page->Call("tavroSignIn", std::string("[\"") + kGoodToken + "\"]");
  EXPECT_TRUE(accepted.ok) << accepted.json;
  EXPECT_EQ(rec->token, kGoodToken);
  EXPECT_TRUE(core->state().signedI);
  auto evals = page->Pushes();
  ASSERT_GE(evals.size(), 4u);
  EXPECT_EQ(evals[0], Show{View::setup});
  ASSERT_TRUE(std::holds_alternative<Projects>(evals[1]));
  EXPECT_FALSE(std::get<Projects>(evals[1]).list.empty());
  ASSERT_TRUE(std::holds_alternative<Scenarios>(evals[2]));
  EXPECT_FALSE(std::get<Scenarios>(evals[2]).list.empty());
  EXPECT_TRUE(std::holds_alternative<Targets>(evals[3]));
  EXPECT_EQ(prefs::Load()->Email, "");  // token sign-in leaves the e-mail alone

  // The backend accepts this token, so the failure can only come from storing it.
  svc.tokenSet = [](const std::string&) -> Result<void> { return Error("keychain: the keyring is locked"); };
  MakeCore();
  Wire();
  auto locked = page->Call("tavroSignIn", std::string("[\"") + kGoodToken + "\"]");
  EXPECT_EQ(locked.json, R"("could not store token: keychain: the keyring is locked")");
}

TEST_F(SignInTest, BrowserSignInTakesTheEmailFromTheBackendWhenTheFlowGivesNone) {
  SignOutState();
  std::string askedURL;
  svc.signInWithBrowser = [&](std::stop_token, std::string_view url) -> Result<auth::SignInResult> {
    askedURL = url;
    // With no e-mail from the flow, the address in the reply and in the preferences has to come
    // from the backend.
    return auth::SignInResult{.Token = kGoodToken, .Email = ""};
  };
  MakeCore();
  Wire();
  auto r = page->Call("tavroSignInBrowser");
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"("tester@example.com")");
  EXPECT_EQ(askedURL, backend.URL());
  EXPECT_EQ(rec->token, kGoodToken);
  EXPECT_EQ(prefs::Load()->Email, "tester@example.com");
  EXPECT_TRUE(core->state().signedI);
  // A zero wait accepts only a list pushed by the time the call returned.
  EXPECT_TRUE(page->WaitFor<Projects>(0ms, listed));

  // Account info while signed out still shows the remembered e-mail.
  SignOutState();
  EXPECT_EQ(page->Call("tavroAccountInfo").json, R"({"email":"tester@example.com","state":"out"})");

  svc.signInWithBrowser = [](std::stop_token, std::string_view) -> Result<auth::SignInResult> {
    return Error("auth: timed out waiting for the browser");
  };
  MakeCore();
  Wire();
  EXPECT_EQ(page->Call("tavroSignInBrowser").json, R"("auth: timed out waiting for the browser")");
}

TEST_F(SignInTest, SignOutForgetsTokenEmailAndClient) {
  rec->token = kGoodToken;
  // SkipRecordWarning is saved along with the e-mail to show that signing out empties the one
  // field and does not reset the preferences as a whole.
  ASSERT_TRUE(prefs::Save({.SkipRecordWarning = true, .OnboardingComplete = true, .Email = "a@b.c"}));
  Wire();
  EXPECT_TRUE(page->Call("tavroSignOut").ok);
  EXPECT_FALSE(rec->token.has_value());
  auto p = prefs::Load();
  EXPECT_EQ(p->Email, "");
  EXPECT_TRUE(p->SkipRecordWarning);
  EXPECT_FALSE(core->state().signedI);
  EXPECT_EQ(page->Call("tavroAccountInfo").json, R"({"email":"","state":"out"})");

  svc.tokenDelete = []() -> Result<void> { return Error("keychain: no Secret Service available"); };
  MakeCore();
  Wire();
  EXPECT_EQ(page->Call("tavroSignOut").json, R"("could not remove token: keychain: no Secret Service available")");
}

}  // namespace
}  // namespace tavro::testing
