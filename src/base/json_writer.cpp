/*
 * Builds JSON text in one buffer as the calls arrive, with a stack of open levels that counts the
 * members of each. Values and keys pass through beforeValue, which places commas and line breaks,
 * so callers never write separators. The caller must pair each Begin with its End and follow each
 * Key with one value. A bad number does not stop the writing; its error waits until Finish.
 */
#include "base/json_writer.h"

#include <cmath>

#include "base/format.h"

namespace tavro {

void JsonWriter::newline() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

// A key already placed the comma and counted the member, so its value only clears afterKey_. In
// {"a":1,"b":2} the second Key finds count 1 and writes the comma.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back().count++ > 0) out_.push_back(',');
    newline();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Must run before the push, so that the object counts as a member of its parent and not of
  // itself.
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  const bool empty = stack_.empty() || stack_.back().count == 0;
  if (!stack_.empty()) stack_.pop_back();
  // The level is popped first, so the brace lines up with the parent's indent; an empty object
  // stays "{}".
  if (!empty) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  const bool empty = stack_.empty() || stack_.back().count == 0;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendQuoted(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    // Only the first error is kept; the null holds the value's place so later calls still work.
    if (!err_) err_ = Errorf("json: unsupported value: {}", FormatG(v));
    out_ += "null";
    return *this;
  }
  out_ += FormatJSONNumber(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

Result<std::string> JsonWriter::Finish() {
  if (err_) return *err_;
  // Moves the text out, so call Finish once, at the end.
  return std::move(out_);
}

}  // namespace tavro
