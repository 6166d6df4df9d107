/*
 * Decodes the JSON arguments of a page call and carries its answer back. An argument array is
 * split into one JSON text per element, each text is parsed again by the decoder for its parameter
 * type, and bad input travels as an error value, not an exception. Copies of a reply share one
 * state whose atomic flag lets a single answer through.
 */
#include "pavu/desktop/binding.h"

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace pavu::desktop::detail {
namespace {

// The decoder's message for a JSON value of the wrong type.
Error mismatch(const nlohmann::json& v, const char* want) {
  return tavro::Errorf("json: cannot unmarshal {} into value of type {}", v.type_name(), want);
}

Result<nlohmann::json> parse(const std::string& raw) {
  try {
    return nlohmann::json::parse(raw);
  } catch (const std::exception& e) {
    return tavro::Errorf("json: {}", e.what());
  }
}

}  // namespace

CallResult rejectWith(std::string_view text) { return CallResult{false, tavro::Quote(text)}; }

Result<std::vector<std::string>> splitArgs(const std::string& args) {
  auto doc = TRY(parse(args));
  if (!doc.is_array()) return mismatch(doc, "array");
  std::vector<std::string> out;
  out.reserve(doc.size());
  // Each element goes back to text so that a typed decoder can take it alone: [true, 2] gives
  // "true" and "2".
  for (const auto& e : doc) out.push_back(e.dump());
  return out;
}

Result<std::string> decodeString(const std::string& raw) {
  auto v = TRY(parse(raw));
  // A null gives the type's zero value, here an empty string; the other decoders return false or
  // 0.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return mismatch(v, "string");
  return v.get<std::string>();
}

Result<bool> decodeBool(const std::string& raw) {
  auto v = TRY(parse(raw));
  if (v.is_null()) return false;
  if (!v.is_boolean()) return mismatch(v, "bool");
  return v.get<bool>();
}

Result<double> decodeDouble(const std::string& raw) {
  auto v = TRY(parse(raw));
  if (v.is_null()) return 0.0;
  if (!v.is_number()) return mismatch(v, "float64");
  return v.get<double>();
}

Result<std::int64_t> decodeInt(const std::string& raw) {
  auto v = TRY(parse(raw));
  if (v.is_null()) return std::int64_t{0};
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    auto i = static_cast<std::int64_t>(d);
    // The round trip keeps whole numbers only: 3.0 becomes 3, while 3.5 truncates to 3, which
    // differs, and is refused.
    if (static_cast<double>(i) == d) return i;
    return tavro::Errorf("json: cannot unmarshal number {} into value of type int", raw);
  }
  return mismatch(v, "int");
}

}  // namespace pavu::desktop::detail

namespace pavu::desktop {

struct Reply::State {
  Deliver deliver;
  std::atomic<bool> done{false};
  ~State() {
    // exchange returns the old flag, so the rejection goes out only if no copy answered before the
    // last one was released.
    if (!done.exchange(true) && deliver) deliver(detail::rejectWith("call ended without an answer"));
  }
};

Reply::Reply(Deliver deliver) : st_(std::make_shared<State>()) { st_->deliver = std::move(deliver); }

void Reply::operator()(CallResult r) const {
  // The flag is claimed before delivering, so when two threads answer at once, one delivers and
  // the other returns.
  if (st_->done.exchange(true)) return;
  if (st_->deliver) st_->deliver(std::move(r));
}

CallResult CallAndWait(const Binding& fn, const std::string& args) {
  auto settled = std::make_shared<std::promise<CallResult>>();
  auto result = settled->get_future();
  // std::function needs a copyable callable, hence the shared promise. This blocks until an answer
  // comes or the last reply copy goes, which also settles it.
  fn(args, Reply([settled](CallResult r) { settled->set_value(std::move(r)); }));
  return result.get();
}

}  // namespace pavu::desktop
