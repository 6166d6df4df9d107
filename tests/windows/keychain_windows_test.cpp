// The credential store against the real Credential Manager (wine's, under the tests).
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "base/wide.h"
#include "platform/keychain.h"

namespace tavro::platform::keychain {
namespace {

TEST(WindowsKeychain, WrittenReadReplacedAndDeleted) {
  ASSERT_TRUE(Delete());
  auto none = Get();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kNotFound));
  EXPECT_EQ(none.error().Message(), "secret not found in keyring");

  ASSERT_TRUE(Set("first-token"));
  ASSERT_EQ(Get().value_or(""), "first-token");
  ASSERT_TRUE(Set("second \xC3\xA9 token"));  // replaced, UTF-8 kept byte for byte
  ASSERT_EQ(Get().value_or(""), "second \xC3\xA9 token");

  // The entry is the generic credential other programs find: "<service>:<account>", the
  // account as user name, the token's UTF-8 bytes, kept for the local machine.
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(::CredReadW(L"com.tolvane.tavro:tavro-worker-auth-token", CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(Narrow(cred->UserName), "tavro-worker-auth-token");
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize),
            "second \xC3\xA9 token");
  ::CredFree(cred);

  ASSERT_TRUE(Delete());
  EXPECT_TRUE(Is(Get().error(), kNotFound));
  EXPECT_TRUE(Delete());  // a missing entry is success, twice
}

TEST(WindowsKeychain, TheStoreHoldsAtMost2560Bytes) {
  ASSERT_TRUE(Set(std::string(2560, 't')));
  EXPECT_EQ(Get().value_or("").size(), 2560u);
  auto refused = Set(std::string(2561, 'u'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "keychain: the token is 2561 bytes, more than the 2560 the credential store holds");
  EXPECT_EQ(Get().value_or("").size(), 2560u);  // the stored one is untouched
  ASSERT_TRUE(Delete());
}

}  // namespace
}  // namespace tavro::platform::keychain
