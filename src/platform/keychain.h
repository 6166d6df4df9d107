// The backend access token in the platform's credential store, under service
// "com.tolvane.tavro" and account "tavro-worker-auth-token". Every wait for the store is
// bounded. Safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tavro::platform::keychain {

inline constexpr const char* kService = "com.tolvane.tavro";
inline constexpr const char* kAccount = "tavro-worker-auth-token";

// "secret not found in keyring"
inline constexpr ErrorKind kNotFound{"secret not found in keyring"};
// No Secret Service could be reached on the session bus.
inline constexpr ErrorKind kUnavailable{"keychain: no Secret Service available"};
// The collection or item is locked and stays locked (unlock refused or impossible).
inline constexpr ErrorKind kLocked{"keychain: the keyring is locked"};
// The unlock prompt was dismissed by the user.
inline constexpr ErrorKind kDismissed{"keychain: the keyring unlock prompt was dismissed"};
// The Secret Service did not answer in time.
inline constexpr ErrorKind kTimeout{"keychain: the Secret Service did not answer in time"};

// The stored token; kNotFound when there is no entry.
Result<std::string> Get();
// Creates or overwrites the entry in the default collection.
Result<void> Set(const std::string& token);
// Removes the entry; a missing entry is success.
Result<void> Delete();

// How long one operation may wait for the Secret Service, prompts included (default 30 s).
void SetTimeout(std::chrono::milliseconds timeout);

}  // namespace tavro::platform::keychain
