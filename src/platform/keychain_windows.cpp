// The credential store on Windows: a generic credential of the Credential Manager whose
// target name is "<service>:<account>", whose user name is the account, persisted for the
// local machine (it survives log-off and reboot) and whose blob is the token's UTF-8 bytes.
// The Credential Manager answers locally and at once, so there is nothing to bound.
#include "platform/keychain.h"

#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include "base/wide.h"

namespace tavro::platform::keychain {
namespace {

// The largest blob a generic credential holds (CRED_MAX_CREDENTIAL_BLOB_SIZE).
constexpr std::size_t kMaxSecret = 5 * 512;

std::wstring target() { return Widen(fmt::format("{}:{}", kService, kAccount)); }

Error storeError(const char* call, DWORD code) {
  return Errorf("keychain: {}: {}", call, WinErrorText(code));
}

}  // namespace

Result<std::string> Get() {
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(target().c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_NOT_FOUND) return Error(std::string(kNotFound.name), &kNotFound);
    return storeError("CredReadW", e);
  }
  std::string token(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  ::CredFree(cred);
  return token;
}

Result<void> Set(const std::string& token) {
  if (token.size() > kMaxSecret) {
    return Errorf("keychain: the token is {} bytes, more than the {} the credential store holds", token.size(),
                  kMaxSecret);
  }
  std::wstring name = target();
  std::wstring user = Widen(kAccount);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = static_cast<DWORD>(token.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(token.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&cred, 0)) return storeError("CredWriteW", ::GetLastError());
  return Ok();
}

Result<void> Delete() {
  if (!::CredDeleteW(target().c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_NOT_FOUND) return Ok();
    return storeError("CredDeleteW", e);
  }
  return Ok();
}

void SetTimeout(std::chrono::milliseconds) {}

}  // namespace tavro::platform::keychain
