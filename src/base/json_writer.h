// JsonWriter: writes JSON with keys in the order they are written, numbers in their shortest
// round-trip form and HTML-safe string escapes (see format.h). Compact by default; with an
// indent it writes one member per line, as prefs.json needs. Not thread-safe: one writer per
// message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro {

class JsonWriter {
 public:
  // indent: spaces per nesting level; 0 writes everything on one line without spaces.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(std::int64_t v);
  // A non-finite number makes Finish fail ("json: unsupported value: NaN").
  JsonWriter& Number(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts an already encoded JSON value as it is.
  JsonWriter& Raw(std::string_view json);

  // Key followed by a value.
  JsonWriter& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, std::int64_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, int v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, double v) { return Key(key).Number(v); }
  JsonWriter& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  // A text that is written as null when absent.
  JsonWriter& Field(std::string_view key, const std::optional<std::string>& v) {
    Key(key);
    return v ? String(*v) : Null();
  }

  // The document, or the first error met while writing it.
  Result<std::string> Finish();

 private:
  void beforeValue();
  void newline();

  struct Level {
    bool object;
    int count;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::optional<Error> err_;
};

}  // namespace tavro
