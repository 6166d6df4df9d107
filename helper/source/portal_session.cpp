/*
 * Asks the desktop's screen-cast portal over D-Bus for a shared screen and gets back a PipeWire
 * node and a descriptor to reach it. Opening runs in a fixed order: read the portal's properties,
 * CreateSession, SelectSources, Start, then OpenPipeWireRemote, where each step needs the session
 * handle the first one returned. The first three calls answer later through a signal, so they
 * share one helper that subscribes, calls and waits; the last answers directly. The bus connection
 * and its main context live in one object, whose destruction also ends the portal session. Signals
 * take effect only while that context is being iterated.
 */
#include "helper/source/portal_session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "base/task.h"

namespace tavro::helper {

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Method calls that need no user: the portal answers them within milliseconds; a bus that
// has to start the portal first may take a second or two.
constexpr int kCallTimeoutMs = 8000;

// unique_ptr never calls its deleter on null, so an ErrorPtr may wrap an error that was not set.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
// Drops one full reference, so a VariantPtr may only take a variant whose reference the caller
// owns, not one borrowed with a "&" format.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string text(const GError* e) { return e != nullptr ? e->message : "unknown error"; }

// The portal is not there (nobody owns the name and nothing could be started for it) or has
// no ScreenCast implementation.
bool portalAbsent(const GError* e) {
  // GDBus maps the bus's error names onto these codes. A call that got no reply or timed out also
  // counts as absent, so a hung portal is reported like one that is not installed. A null error
  // matches nothing.
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||  // no such property
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// The detail goes to the log only; the caller gets the general text and the kPortalMissing kind to
// tell this case by.
Error missing(const std::string& detail) {
  StdLogf("helper: screen-cast portal: {}", detail);
  return Error(kPortalMissingText, &kPortalMissing);
}

}  // namespace

// Takes the first mode offered in order of preference: with embedded and metadata both set in the
// mask it gives embedded. An empty mask gives 0, and Open then leaves cursor_mode out of its
// request.
std::uint32_t ChooseCursorMode(std::uint32_t available) {
  for (std::uint32_t m : {kCursorEmbedded, kCursorMetadata, kCursorHidden}) {
    if ((available & m) != 0) return m;
  }
  return 0;
}

// The bus connection (private to this session, so that closing it ends whatever the portal
// still holds for us) and the main context its signals are delivered to; that context is
// iterated only by whoever waits for a signal.
struct PortalSession::Impl {
  GDBusConnection* conn = nullptr;
  GMainContext* ctx = nullptr;
  std::string sender;  // the unique name as request paths spell it: ":1.42" -> "1_42"
  std::string session;  // the session's object path, empty before CreateSession answered
  // 0 means not subscribed, so the destructor has nothing to remove.
  guint closedSub = 0;
  // Set by the Closed handler, which runs on whichever thread iterates ctx, so it lags behind the
  // bus until someone does.
  bool closed = false;
  int counter = 0;

  // Copes with a half-built object, since Connect may fail before conn is set. The Closed handler
  // holds a raw pointer to this object, so it is unsubscribed first. The session's Close has to go
  // out while the connection is still open; a failure there is only logged.
  ~Impl() {
    if (conn != nullptr) {
      if (closedSub != 0) g_dbus_connection_signal_unsubscribe(conn, closedSub);
      if (!session.empty() && !closed) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(conn, kBusName, session.c_str(), "org.freedesktop.portal.Session",
                                                  "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  &err);
        if (r != nullptr) g_variant_unref(r);
        if (err != nullptr) {
          StdLogf("helper: closing the screen-cast session: {}", text(err));
          g_error_free(err);
        }
      }
      (void)g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (ctx != nullptr) {
      // Runs what is already queued on the context, without blocking, before the context is let
      // go.
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      g_main_context_unref(ctx);
    }
  }

  static Result<std::unique_ptr<Impl>> Connect() {
    auto impl = std::make_unique<Impl>();
    impl->ctx = g_main_context_new();
    GError* err = nullptr;
    // Only the address is asked for, and a connection of its own is made from it: g_bus_get_sync
    // would return the connection shared by the whole process, which must not be closed here.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address == nullptr) {
      ErrorPtr e(err);
      return missing(fmt::format("no session bus: {}", text(e.get())));
    }
    impl->conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (impl->conn == nullptr) {
      ErrorPtr e(err);
      return missing(fmt::format("cannot connect to the session bus: {}", text(e.get())));
    }
    // The helper ends its recording itself; a bus that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(impl->conn, FALSE);
    // The MESSAGE_BUS_CONNECTION flag makes the connection register with the bus, which is what
    // gives it a unique name; without it the name would be null and the string could not be built.
    std::string s = g_dbus_connection_get_unique_name(impl->conn);
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s) {
      if (c == '.') c = '_';
    }
    impl->sender = s;
    return impl;
  }

  Result<PortalInfo> Properties() {
    PortalInfo info;
    // Reads one property into out. When an optional property cannot be read, or a value is not a
    // uint32, out keeps what it held and the result is still Ok.
    auto get = [&](const char* name, std::uint32_t& out, bool required) -> Result<void> {
      GError* err = nullptr;
      GVariant* r = g_dbus_connection_call_sync(conn, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
      if (r == nullptr) {
        ErrorPtr e(err);
        if (!required) return Ok();
        if (portalAbsent(e.get())) return missing(fmt::format("reading {}: {}", name, text(e.get())));
        return Errorf("capture: screen-cast portal: reading {}: {}", name, text(e.get()));
      }
      VariantPtr reply(r);
      GVariant* inner = nullptr;
      // Unpacking "v" hands out a new reference to the inner value, hence the second VariantPtr.
      g_variant_get(r, "(v)", &inner);
      VariantPtr v(inner);
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(inner);
      return Ok();
    };
    TRY(get("version", info.version, true));
    TRY(get("AvailableSourceTypes", info.sourceTypes, true));
    if (info.version >= 2) TRY(get("AvailableCursorModes", info.cursorModes, false));
    return info;
  }

  // The counter is shared by all prefixes, so tokens never repeat within a session object. With
  // pid 4321, Open makes tavro_session4321_1, then tavro_req4321_2 for CreateSession and
  // tavro_req4321_3 for SelectSources. Only letters, digits and underscores are used because the
  // token becomes part of an object path.
  std::string NextToken(const char* prefix) { return fmt::format("tavro_{}{}_{}", prefix, ::getpid(), ++counter); }

  // Calls a ScreenCast method that answers through a Request object and waits for the
  // request's Response. args: the arguments before the options; options gets handle_token.
  Result<VariantPtr> Request(const char* method, GVariantBuilder* args, GVariantBuilder* options,
                             std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
    const std::string token = NextToken("req");
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // Adding the options builder ends it, so handle_token has to go in before this line. Both
    // builders are used up by this method, and callers must not touch them afterwards.
    g_variant_builder_add(args, "a{sv}", options);
    // The portal builds the request's path from the caller's name and the token, so it is known
    // before the call: for sender 1_42 it ends in /request/1_42/tavro_req4321_2.
    const std::string path = fmt::format("{}/request/{}/{}", kObjectPath, sender, token);
    struct Answer {
      std::optional<std::uint32_t> code;
      VariantPtr results;
    } answer;
    // Subscribed before the call, in the context only this wait iterates, so that a Response
    // that comes at once is not missed.
    g_main_context_push_thread_default(ctx);
    // The handler writes into the local answer through a raw pointer, so every way out of this
    // method must unsubscribe first.
    const guint sub = g_dbus_connection_signal_subscribe(
        conn, kBusName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          // A Response of another shape is ignored and the wait goes on until the limit.
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
          guint32 code = 0;
          GVariant* results = nullptr;
          // "@a{sv}" gives a new reference, which answer.results then owns.
          g_variant_get(params, "(u@a{sv})", &code, &results);
          a->code = code;
          a->results.reset(results);
        },
        &answer, nullptr);
    g_main_context_pop_thread_default(ctx);
    GError* err = nullptr;
    // This waits only for the request's handle, which is not read because the path is already
    // known. A Response arriving meanwhile stays queued on ctx until the loop below iterates it.
    GVariant* r = g_dbus_connection_call_sync(conn, kBusName, kObjectPath, kScreenCast, method,
                                              g_variant_builder_end(args), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    auto done = [&] { g_dbus_connection_signal_unsubscribe(conn, sub); };
    if (r == nullptr) {
      ErrorPtr e(err);
      done();
      if (portalAbsent(e.get())) return missing(fmt::format("{}: {}", method, text(e.get())));
      return Errorf("capture: screen-cast portal: {}: {}", method, text(e.get()));
    }
    g_variant_unref(r);
    // Wakes the wait every 100 ms to look at the clock and the cancel question.
    GSource* tick = g_timeout_source_new(100);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool gaveUp = false, timedOut = false;
    // Each blocking iteration returns at the latest with the next tick, so a cancel or the
    // deadline is noticed about 100 ms late at most: a 20 s limit ends by roughly 20.1 s. An
    // answer already stored wins over both, as the loop condition is tested first. A Closed signal
    // for the session is handled in here too.
    while (!answer.code) {
      if (cancelled && cancelled()) {
        gaveUp = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut = true;
        break;
      }
      g_main_context_iteration(ctx, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    done();
    if (gaveUp || timedOut) {
      // The dialog may still be open: closing the request takes it down.
      GVariant* c = g_dbus_connection_call_sync(conn, kBusName, path.c_str(), "org.freedesktop.portal.Request",
                                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                nullptr);
      if (c != nullptr) g_variant_unref(c);
      if (gaveUp) return Error(fmt::format("capture: screen-cast portal: {} was cancelled", method), &kShareCancelled);
      return Errorf("capture: screen-cast portal: {} got no answer within {} s", method,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    // Response code 0 is success and 1 means the user turned the request down. Anything else, such
    // as 2, is reported with the portal-missing text but without the kPortalMissing kind.
    if (*answer.code == 1) return Error(kShareRefusedText, &kShareRefused);
    if (*answer.code != 0) {
      return Errorf("{} (the portal's {} failed, response {})", kPortalMissingText, method, *answer.code);
    }
    return std::move(answer.results);
  }

  // Needs session to be set, as the subscription is bound to that path. Passing this is sound
  // because the object stays at its heap address when the unique_ptr moves, and the destructor
  // unsubscribes.
  void WatchClosed() {
    g_main_context_push_thread_default(ctx);
    closedSub = g_dbus_connection_signal_subscribe(
        conn, kBusName, "org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          static_cast<Impl*>(data)->closed = true;
        },
        this, nullptr);
    g_main_context_pop_thread_default(ctx);
  }
};

// Opens no session, so no dialog appears; the connection is closed again on return.
Result<PortalInfo> PortalSession::Probe() {
  std::unique_ptr<Impl> impl = TRY(Impl::Connect());
  return impl->Properties();
}

PortalSession::PortalSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the descriptor only if nobody took it. Members are destroyed after this body, so the
// portal session ends after that.
PortalSession::~PortalSession() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands ownership to the caller; a second call gives -1.
int PortalSession::TakeRemoteFd() { return std::exchange(fd_, -1); }

// Handles the signals that have arrived, without blocking. Nothing else updates the flag once Open
// has returned, so it has to be called repeatedly to notice the desktop ending the share.
bool PortalSession::ClosedByDesktop() {
  while (g_main_context_iteration(impl_->ctx, FALSE)) {
  }
  return impl_->closed;
}

// The session object takes the Impl before any request is made, so an early return from any step
// destroys it and closes whatever the portal had opened. The reference m stays valid, since only
// the pointer moves.
Result<std::unique_ptr<PortalSession>> PortalSession::Open(const Options& o) {
  std::unique_ptr<Impl> impl = TRY(Impl::Connect());
  Impl& m = *impl;
  std::unique_ptr<PortalSession> s(new PortalSession(std::move(impl)));
  s->info_ = TRY(m.Properties());
  // Falls back to a monitor when the portal does not offer the wanted source type.
  const std::uint32_t type = (s->info_.sourceTypes & o.sourceType) != 0 ? o.sourceType : kSourceMonitor;
  s->cursorMode_ = ChooseCursorMode(s->info_.cursorModes);
  // Limit for the requests that need no user; Start waits for o.dialogLimit instead.
  constexpr std::chrono::milliseconds kQuick{20000};

  {  // CreateSession
    GVariantBuilder args, opts;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string st = m.NextToken("session");
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(st.c_str()));
    VariantPtr res = TRY(m.Request("CreateSession", &args, &opts, kQuick, o.cancelled));
    const gchar* handle = nullptr;
    // "&s" borrows the string from res, so it is copied into m.session before res goes out of
    // scope.
    if (!g_variant_lookup(res.get(), "session_handle", "&s", &handle) || handle == nullptr) {
      return Errorf("capture: screen-cast portal: CreateSession gave no session");
    }
    // From here on the destructor has a session to close.
    m.session = handle;
    m.WatchClosed();
  }
  {  // SelectSources
    GVariantBuilder args, opts;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add(&args, "o", m.session.c_str());
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(type));
    g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (s->cursorMode_ != 0) g_variant_builder_add(&opts, "{sv}", "cursor_mode", g_variant_new_uint32(s->cursorMode_));
    // Restore tokens exist from version 4 of the interface; the new token comes back in Start's
    // results.
    if (s->info_.version >= 4) {
      g_variant_builder_add(&opts, "{sv}", "persist_mode", g_variant_new_uint32(2));
      if (!o.restoreToken.empty()) {
        g_variant_builder_add(&opts, "{sv}", "restore_token", g_variant_new_string(o.restoreToken.c_str()));
      }
    }
    (void)TRY(m.Request("SelectSources", &args, &opts, kQuick, o.cancelled));
  }
  {  // Start: the desktop's dialog, unless the restore token stands for an earlier choice
    GVariantBuilder args, opts;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add(&args, "o", m.session.c_str());
    g_variant_builder_add(&args, "s", "");
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    VariantPtr res = TRY(m.Request("Start", &args, &opts, o.dialogLimit, o.cancelled));
    const gchar* token = nullptr;
    if (g_variant_lookup(res.get(), "restore_token", "&s", &token) && token != nullptr) s->restoreToken_ = token;
    // A missing entry and one of another type both give null, which is treated like an empty list.
    GVariant* streams = g_variant_lookup_value(res.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (streams == nullptr || g_variant_n_children(streams) == 0) {
      if (streams != nullptr) g_variant_unref(streams);
      return Errorf("{} (the portal started no stream)", kPortalMissingText);
    }
    VariantPtr own(streams);
    guint32 node = 0;
    GVariant* props = nullptr;
    // Only the first stream is used, matching multiple = false in SelectSources.
    g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
    VariantPtr ownProps(props);
    s->node_ = node;
    gint32 w = 0, h = 0;
    // The size is optional; without it streamW_ and streamH_ keep their initial values.
    if (g_variant_lookup(props, "size", "(ii)", &w, &h)) {
      s->streamW_ = w;
      s->streamH_ = h;
    }
  }
  {  // OpenPipeWireRemote
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    // This method returns its result directly instead of through a Request object, and the
    // descriptor travels beside the message, so it needs the call variant with a descriptor list.
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        m.conn, kBusName, kObjectPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", m.session.c_str(), &opts), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &err);
    if (r == nullptr) {
      ErrorPtr e(err);
      return Errorf("capture: screen-cast portal: OpenPipeWireRemote: {}", text(e.get()));
    }
    gint32 index = -1;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    // The reply holds an index into the list, not a descriptor. g_unix_fd_list_get duplicates the
    // entry, so fd stays open after the list is released and belongs to the session object.
    const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fds != nullptr) g_object_unref(fds);
    if (fd < 0) {
      ErrorPtr e(err);
      return Errorf("capture: screen-cast portal: OpenPipeWireRemote gave no descriptor");
    }
    s->fd_ = fd;
  }
  StdLogf("helper: screen-cast portal v{}: node {} {}x{}, cursor mode {}, {}", s->info_.version, s->node_,
          s->streamW_, s->streamH_, s->cursorMode_, s->restoreToken_.empty() ? "no restore token" : "restore token");
  return s;
}

}  // namespace tavro::helper
