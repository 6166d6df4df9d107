// Errors as values: an immutable chain of messages with optional sentinel kinds and typed
// payloads, cheap to copy across threads, and Result<T>, a [[nodiscard]] std::expected.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tavro {

// A sentinel error kind. Kinds are compared by address: declare one as a constant with
// static storage (`inline constexpr ErrorKind kEndOfStream{"end of stream"};`).
struct ErrorKind {
  std::string_view name;
};

// An error: the full message text, an optional sentinel kind, an optional typed payload and
// an optional wrapped cause. Immutable once built; copies share the chain.
class Error {
 public:
  explicit Error(std::string message, const ErrorKind* kind = nullptr);

  // An error of a sentinel kind whose message is the kind's name.
  static Error Of(const ErrorKind& kind);
  // An error carrying a typed value that callers reach with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, const ErrorKind* kind = nullptr) {
    Error e(std::move(message), kind);
    e.node_->payload = std::move(payload);
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const ErrorKind* Kind() const { return node_->kind; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // A new error with this message whose cause is `cause` (the %w form).
  Error WithCause(Error cause) const;

 private:
  struct Node {
    std::string message;
    const ErrorKind* kind = nullptr;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<Node> node_;

  template <class T>
  friend const T* As(const Error& err);
};

// True when err or any error it wraps has the given kind.
bool Is(const Error& err, const ErrorKind& kind);

// The payload of type T of the first error in the chain that has one.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
  }
  return nullptr;
}

// Formats the message; error arguments print their text (the %v form: nothing wrapped).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

namespace detail {
template <class T>
void pickCause(const Error*& out, const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    if (out == nullptr) out = &v;
  }
}
}  // namespace detail

// Formats the message and keeps the first error argument reachable as the cause (the %w form).
template <class... Args>
Error Wrap(fmt::format_string<Args...> f, const Args&... args) {
  const Error* cause = nullptr;
  (detail::pickCause(cause, args), ...);
  Error e(fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
  return cause != nullptr ? e.WithCause(*cause) : e;
}

// Result<T>: a value or an Error. [[nodiscard]] so that a dropped error fails the build
// under -Werror=unused-result. Result<void> is "error or none".
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
  Result(Base b) : Base(std::move(b)) {}                  // NOLINT
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Result() : Base() {}
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
};

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

namespace detail {
// Moves the value out of a successful Result (nothing for Result<void>) for TRY.
template <class R>
auto tryValue(R& r) {
  using V = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<V>) {
    return;
  } else {
    return V(std::move(*r));
  }
}
}  // namespace detail

}  // namespace tavro

// Evaluates a Result; on error returns the error from the enclosing function, otherwise
// yields the value (nothing for Result<void>). Uses a GNU statement expression.
#define TRY(expr)                                              \
  ({                                                           \
    auto&& tavro_try_result_ = (expr);                         \
    if (!tavro_try_result_) return tavro_try_result_.error();  \
    ::tavro::detail::tryValue(tavro_try_result_);              \
  })

template <>
struct fmt::formatter<tavro::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavro::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
