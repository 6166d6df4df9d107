// Typed page bindings: turns a C++ callable into the handler of a page call. Parameters are
// decoded from the call's JSON array (text: std::string, flag: bool, floating-point number:
// double; a trailing std::vector<T> collects the remaining arguments); the result may be
// nothing, a value, an error (Result<void>), a value or an error (Result<T>), or a value and
// an error (ValueAndError<T>). Binding something that is not callable with such parameters
// or results does not compile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace pavu::desktop {

using tavro::Error;
using tavro::Result;

// What settles a page call: resolve with JSON, or reject with JSON (an error's text as a
// JSON string).
struct CallResult {
  bool ok = true;
  std::string json = "null";
};

// Settles one page call. Copies share one settlement: the first answer wins, later ones do
// nothing, and when the last copy goes without an answer the call is rejected ("call ended
// without an answer"), so every call settles. Callable from any thread.
class Reply {
 public:
  using Deliver = std::function<void(CallResult)>;
  explicit Reply(Deliver deliver);
  void operator()(CallResult r) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A bound function as the host sees it: the arguments as one JSON array text in, the
// settlement through reply — at once, or later from another thread. Called on the UI thread.
using Binding = std::function<void(const std::string& args, Reply reply)>;

// Runs a job somewhere else (a task of its own, a serial queue). A runner that cannot take
// the job drops it, and the job's reply then rejects the call.
using Runner = std::function<void(std::function<void()> job)>;

// Calls fn and waits for its settlement; for callers that are not the UI thread's host (tests,
// in-process transports).
CallResult CallAndWait(const Binding& fn, const std::string& args);

// A value together with an error; when the error is set the value is discarded.
template <class T>
struct ValueAndError {
  T value;
  std::optional<Error> err;
};

// Already encoded JSON, passed through as it is.
struct RawJSON {
  std::string text;
};

namespace detail {

// The elements of a JSON array as JSON texts, or the decoder's message.
Result<std::vector<std::string>> splitArgs(const std::string& args);
Result<std::string> decodeString(const std::string& raw);
Result<bool> decodeBool(const std::string& raw);
Result<double> decodeDouble(const std::string& raw);
Result<std::int64_t> decodeInt(const std::string& raw);

template <class T>
Result<T> decode(const std::string& raw) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(raw);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBool(raw);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto d = TRY(decodeDouble(raw));
    return static_cast<T>(d);
  } else if constexpr (std::is_integral_v<T>) {
    auto i = TRY(decodeInt(raw));
    return static_cast<T>(i);
  } else {
    static_assert(sizeof(T) == 0, "unsupported binding parameter type");
  }
}

// Rejects with text as a JSON string.
CallResult rejectWith(std::string_view text);

inline void encode(tavro::JsonWriter& w, bool v) { w.Bool(v); }
inline void encode(tavro::JsonWriter& w, double v) { w.Number(v); }
inline void encode(tavro::JsonWriter& w, float v) { w.Number(v); }
inline void encode(tavro::JsonWriter& w, int v) { w.Int(v); }
inline void encode(tavro::JsonWriter& w, std::int64_t v) { w.Int(v); }
inline void encode(tavro::JsonWriter& w, const std::string& v) { w.String(v); }
inline void encode(tavro::JsonWriter& w, const char* v) { w.String(v); }
inline void encode(tavro::JsonWriter& w, const RawJSON& v) { w.Raw(v.text); }
template <class T>
void encode(tavro::JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    encode(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void encode(tavro::JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) encode(w, e);
  w.EndArray();
}
template <class T>
void encode(tavro::JsonWriter& w, const std::map<std::string, T>& m) {
  w.BeginObject();  // std::map iterates in ascending byte order of the keys
  for (const auto& [k, v] : m) {
    w.Key(k);
    encode(w, v);
  }
  w.EndObject();
}

template <class T>
CallResult encodeValue(const T& v) {
  tavro::JsonWriter w;
  encode(w, v);
  auto out = w.Finish();
  if (!out) return rejectWith(out.error().Message());
  return CallResult{true, std::move(*out)};
}

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isResult : std::false_type {};
template <class T>
struct isResult<Result<T>> : std::true_type {};
template <class T>
struct isValueAndError : std::false_type {};
template <class T>
struct isValueAndError<ValueAndError<T>> : std::true_type {};

template <class R>
CallResult settle(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (isResult<T>::value) {
    if (!r) return rejectWith(r.error().Message());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return CallResult{};
    } else {
      return encodeValue(*r);
    }
  } else if constexpr (isValueAndError<T>::value) {
    if (r.err) return rejectWith(r.err->Message());
    return encodeValue(r.value);
  } else if constexpr (std::is_same_v<T, Error>) {
    return rejectWith(r.Message());
  } else {
    return encodeValue(r);
  }
}

template <class>
struct signature;
template <class R, class... A>
struct signature<R(A...)> {
  using result = R;
  using args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct signature<R (*)(A...)> : signature<R(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> : signature<R(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> : signature<R(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) noexcept> : signature<R(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const noexcept> : signature<R(A...)> {};

template <class F, class = void>
struct callableSignature : signature<F> {};
template <class F>
struct callableSignature<F, std::void_t<decltype(&F::operator())>> : signature<decltype(&F::operator())> {};

template <class Tuple, std::size_t... I>
Result<Tuple> decodeAll(const std::vector<std::string>& raw, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  Tuple out;
  std::optional<Error> err;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (err) return;
    using P = std::tuple_element_t<K, Tuple>;
    if constexpr (K + 1 == n && isVector<P>::value) {
      for (std::size_t j = K; j < raw.size(); ++j) {
        auto v = decode<typename P::value_type>(raw[j]);
        if (!v) {
          err = v.error();
          return;
        }
        std::get<K>(out).push_back(std::move(*v));
      }
    } else {
      auto v = decode<P>(raw[K]);
      if (!v) {
        err = v.error();
        return;
      }
      std::get<K>(out) = std::move(*v);
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;  // unused for functions without parameters
  if (err) return *err;
  return out;
}

}  // namespace detail

namespace detail {

template <class F>
using argsOf = typename callableSignature<std::decay_t<F>>::args;

// The call's arguments decoded for f, or the rejection.
template <class F>
Result<argsOf<F>> decodeFor(const std::string& args) {
  using Args = argsOf<F>;
  constexpr std::size_t n = std::tuple_size_v<Args>;
  constexpr bool variadic = [] {
    if constexpr (n == 0) {
      return false;
    } else {
      return isVector<std::tuple_element_t<n - 1, Args>>::value;
    }
  }();
  auto raw = TRY(splitArgs(args));
  if (variadic ? raw.size() < n - 1 : raw.size() != n) return Error("function arguments mismatch");
  return decodeAll<Args>(raw, std::make_index_sequence<n>{});
}

// Calls f with decoded arguments and turns what it returns (or throws) into a settlement.
template <class F>
CallResult invoke(F& f, argsOf<F>&& args) {
  using R = typename callableSignature<std::decay_t<F>>::result;
  try {
    if constexpr (std::is_void_v<R>) {
      std::apply(f, std::move(args));
      return CallResult{};
    } else {
      return settle(std::apply(f, std::move(args)));
    }
  } catch (const std::exception& e) {
    return rejectWith(e.what());
  } catch (...) {
    return rejectWith("unknown exception");
  }
}

}  // namespace detail

// Wraps f as a Binding that answers at once, on the UI thread: for quick work only.
template <class F>
Binding MakeBinding(F f) {
  return [f = std::move(f)](const std::string& args, Reply reply) mutable {
    auto decoded = detail::decodeFor<F>(args);
    if (!decoded) return reply(detail::rejectWith(decoded.error().Message()));
    reply(detail::invoke(f, std::move(*decoded)));
  };
}

// Wraps f as a Binding whose work runs through run, so the UI thread never waits for it
// (network, credential store, child processes). Arguments are decoded before the job is
// handed over, so a malformed call rejects at once.
template <class F>
Binding MakeAsyncBinding(Runner run, F f) {
  return [run = std::move(run), f = std::move(f)](const std::string& args, Reply reply) {
    auto decoded = detail::decodeFor<F>(args);
    if (!decoded) return reply(detail::rejectWith(decoded.error().Message()));
    run([f, a = std::move(*decoded), reply]() mutable { reply(detail::invoke(f, std::move(a))); });
  };
}

}  // namespace pavu::desktop
