// Typed look-ups in generic DevTools event parameters: a member is used only when it has the
// expected JSON type, otherwise it counts as absent. Internal to diag.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "diag/redactor.h"

namespace tavro::diag::detail {

using nlohmann::json;

// The member `key` of obj, or nullptr when obj is not an object or has no such member.
inline const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline const json* objectMember(const json& obj, const char* key) {
  const json* m = member(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

inline const std::string* stringMember(const json& obj, const char* key) {
  const json* m = member(obj, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

inline std::optional<double> numberMember(const json& obj, const char* key) {
  const json* m = member(obj, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// The integer part of v (toward zero), saturated at the int64 range, so that a huge or
// infinite number from the page never overflows.
inline std::int64_t truncToInt64(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

inline std::optional<std::int64_t> intMember(const json& obj, const char* key) {
  const std::optional<double> v = numberMember(obj, key);
  if (!v) return std::nullopt;
  return truncToInt64(*v);
}

// A header object copied member by member, keeping only string values.
inline Headers headersMember(const json& obj, const char* key) {
  Headers out;
  const json* h = objectMember(obj, key);
  if (h == nullptr) return out;
  for (auto it = h->begin(); it != h->end(); ++it) {
    if (it.value().is_string()) out.insert_or_assign(it.key(), it.value().get<std::string>());
  }
  return out;
}

}  // namespace tavro::diag::detail
