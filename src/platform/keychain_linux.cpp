// The credential store on Linux: the desktop's Secret Service through libsecret. Entries carry
// the attributes "service" and "username" and are looked up without matching the schema name,
// so entries written by other keyring libraries with the same attributes are found. Each call
// runs its own D-Bus round trips, each bounded by the timeout.
#include "platform/keychain.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace tavro::platform::keychain {
namespace {

std::atomic<long long> timeoutMs{30000};

// The generic schema other keyring libraries use; its name is not matched on lookup.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
void unrefTable(GHashTable* t) { g_hash_table_unref(t); }
void freeItemList(GList* l) { g_list_free_full(l, g_object_unref); }
void unrefValue(SecretValue* v) { secret_value_unref(v); }

using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using TablePtr = std::unique_ptr<GHashTable, Deleter<GHashTable, unrefTable>>;
using ListPtr = std::unique_ptr<GList, Deleter<GList, freeItemList>>;
using ValuePtr = std::unique_ptr<SecretValue, Deleter<SecretValue, unrefValue>>;
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// One operation's bound: the GCancellable handed to libsecret and whether the deadline
// passed. Shared with the worker thread, which may outlive the caller.
struct Bound {
  ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  std::atomic<bool> expired{false};
  GCancellable* get() { return cancellable.get(); }
  bool fired() const { return expired.load(); }
};

// Runs body on a worker thread and waits at most the timeout for it. At the deadline the
// operation is cancelled and the caller gets kTimeout at once: libsecret does not always
// return from a cancelled prompt, so the caller never waits on the worker beyond that.
template <class T>
Result<T> bounded(const char* op, std::function<Result<T>(Bound&)> body) {
  auto bound = std::make_shared<Bound>();
  auto done = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> result = done->get_future();
  std::thread([bound, done, body = std::move(body)] {
    done->set_value(body(*bound));
  }).detach();
  const auto limit = std::chrono::milliseconds(timeoutMs.load());
  if (result.wait_for(limit) == std::future_status::ready) return result.get();
  bound->expired = true;
  g_cancellable_cancel(bound->get());
  return Error(fmt::format("{} (after {} ms, {})", kTimeout.name, limit.count(), op), &kTimeout);
}

TablePtr attributes() {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(t, const_cast<char*>("username"), const_cast<char*>(kAccount));
  return TablePtr(t);
}

bool isUnavailable(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

// Turns a GError of an operation into the error kind callers can test for. Any failure to
// reach the service at all (no session bus, nothing owning the name) is kUnavailable.
Error fromGError(const char* op, const GError* e, Bound& dog, bool connecting = false) {
  const std::string detail = e != nullptr ? e->message : "unknown error";
  if (dog.fired() || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return Error(fmt::format("{} (after {} ms, {}): {}", kTimeout.name, timeoutMs.load(), op,
                             detail),
                 &kTimeout);
  }
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    return Error(fmt::format("{} ({}): {}", kLocked.name, op, detail), &kLocked);
  }
  if (connecting || isUnavailable(e)) {
    return Error(fmt::format("{} ({}): {}", kUnavailable.name, op, detail), &kUnavailable);
  }
  return Error(fmt::format("keychain: {}: {}", op, detail));
}

// Whether a session bus can be found without starting one. Without an address GIO would
// autolaunch a bus through dbus-launch on the X display, which takes until the timeout and
// leaves daemons behind; no session bus means no Secret Service.
std::optional<std::string> missingSessionBus() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return std::nullopt;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt != '\0') {
    struct stat st {};
    if (::stat((std::string(rt) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  return "no session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is no bus in XDG_RUNTIME_DIR)";
}

Result<ObjectPtr<SecretService>> connect(Bound& dog) {
  if (auto why = missingSessionBus()) {
    return Error(fmt::format("{} (connect): {}", kUnavailable.name, *why), &kUnavailable);
  }
  GError* raw = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, dog.get(), &raw);
  ErrorPtr err(raw);
  if (svc == nullptr) return fromGError("connect", err.get(), dog, true);
  return ObjectPtr<SecretService>(svc);
}

// Unlocks a locked item through the service's prompt. Distinguishes a dismissed prompt
// from a keyring that refuses to unlock.
Result<void> unlock(SecretService* svc, SecretItem* item, Bound& dog) {
  GList* objects = g_list_append(nullptr, item);
  GList* unlocked = nullptr;
  GError* raw = nullptr;
  const int n = secret_service_unlock_sync(svc, objects, dog.get(), &unlocked, &raw);
  g_list_free(objects);
  ListPtr unlockedOwner(unlocked);
  ErrorPtr err(raw);
  if (n < 0 || err) return fromGError("unlock", err.get(), dog);
  if (n == 0) {
    if (dog.fired()) return fromGError("unlock", nullptr, dog);
    return Error(std::string(kDismissed.name), &kDismissed);
  }
  return Ok();
}

// The entries with our two attributes, in every collection, unlocked or not.
Result<ListPtr> search(SecretService* svc, Bound& dog) {
  TablePtr attrs = attributes();
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(svc, schema(), attrs.get(), SECRET_SEARCH_ALL,
                                            dog.get(), &raw);
  ErrorPtr err(raw);
  if (err) return fromGError("search", err.get(), dog);
  return ListPtr(items);
}

}  // namespace

void SetTimeout(std::chrono::milliseconds timeout) { timeoutMs = timeout.count(); }

Result<std::string> Get() {
  return bounded<std::string>("read", [](Bound& dog) -> Result<std::string> {
    auto svc = TRY(connect(dog));
    ListPtr items = TRY(search(svc.get(), dog));
    if (!items) return Error::Of(kNotFound);
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) TRY(unlock(svc.get(), item, dog));
    GError* raw = nullptr;
    if (!secret_item_load_secret_sync(item, dog.get(), &raw)) {
      ErrorPtr err(raw);
      return fromGError("read", err.get(), dog);
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return Error(std::string(kLocked.name), &kLocked);
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    return std::string(data, len);
  });
}

Result<void> Set(const std::string& token) {
  return bounded<void>("store", [token](Bound& dog) -> Result<void> {
    auto svc = TRY(connect(dog));
    ValuePtr value(
        secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    // An existing entry, whichever client wrote it, gets the new secret in place and any
    // duplicates go, so that a later read cannot find a stale token.
    ListPtr items = TRY(search(svc.get(), dog));
    if (items) {
      auto* first = static_cast<SecretItem*>(items->data);
      if (secret_item_get_locked(first)) TRY(unlock(svc.get(), first, dog));
      GError* raw = nullptr;
      if (!secret_item_set_secret_sync(first, value.get(), dog.get(), &raw)) {
        ErrorPtr err(raw);
        return fromGError("store", err.get(), dog);
      }
      for (GList* l = items->next; l != nullptr; l = l->next) {
        if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), dog.get(), &raw)) {
          ErrorPtr err(raw);
          return fromGError("store", err.get(), dog);
        }
      }
      return Ok();
    }
    TablePtr attrs = attributes();
    const std::string label = fmt::format("Password for '{}' on '{}'", kAccount, kService);
    GError* raw = nullptr;
    // A new entry goes into the default collection; a locked collection is unlocked through
    // the service's prompt first.
    if (!secret_service_store_sync(svc.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), dog.get(), &raw)) {
      ErrorPtr err(raw);
      if (!err && !dog.fired()) return Error(std::string(kDismissed.name), &kDismissed);
      return fromGError("store", err.get(), dog);
    }
    return Ok();
  });
}

Result<void> Delete() {
  return bounded<void>("delete", [](Bound& dog) -> Result<void> {
    auto svc = TRY(connect(dog));
    ListPtr items = TRY(search(svc.get(), dog));
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      GError* raw = nullptr;
      if (!secret_item_delete_sync(item, dog.get(), &raw)) {
        ErrorPtr err(raw);
        if (!err && !dog.fired()) return Error(std::string(kDismissed.name), &kDismissed);
        return fromGError("delete", err.get(), dog);
      }
    }
    return Ok();
  });
}

}  // namespace tavro::platform::keychain
