// The three console parsers and the network assembler over arbitrary JSON. The input is
// used as the parameters of every event; when it is an array of {"method", "params"}
// events (the form of the fixtures), each event's parameters go through the same parsers
// and one assembler, so that whole request life cycles are exercised. JSON strings are
// valid UTF-8, so every text of every record must be too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "diag/assembler.h"
#include "diag/parser.h"
#include "fuzz_util.h"

using namespace tavro::diag;
using nlohmann::json;

namespace {

void checkText(const std::string& s) { fuzz::Check(tavro::utf8::Valid(s), "record text not UTF-8"); }

void checkLog(const std::optional<ConsoleLog>& log) {
  if (!log) return;
  checkText(log->Level);
  checkText(log->Text);
  checkText(log->URL);
  fuzz::Check(log->Source == "console" || log->Source == "exception" || log->Source == "browser",
              "unknown source");
}

void checkHeaders(const Headers& h) {
  for (const auto& [name, value] : h) {
    checkText(name);
    checkText(value);
  }
}

void checkRecord(const std::optional<NetworkRecord>& rec) {
  if (!rec) return;
  checkText(rec->Method);
  checkText(rec->URL);
  checkText(rec->ResourceType);
  if (rec->MimeType) checkText(*rec->MimeType);
  if (rec->ErrorText) checkText(*rec->ErrorText);
  checkHeaders(rec->RequestHeaders);
  if (rec->ResponseHeaders) checkHeaders(*rec->ResponseHeaders);
  fuzz::Check(!rec->ResponseSize || !rec->Failed, "failed request with a size");
}

void feed(NetworkAssembler& a, const json& params) {
  checkLog(ParseConsoleAPICalled(params));
  checkLog(ParseExceptionThrown(params));
  checkLog(ParseLogEntry(params));
  checkText(remoteObjectToString(params));
  a.RequestWillBeSent(params);
  a.ResponseReceived(params);
  checkRecord(a.LoadingFinished(params));
  a.RequestWillBeSent(params);
  checkRecord(a.LoadingFailed(params));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json doc = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  NetworkAssembler a;
  feed(a, doc);
  if (!doc.is_array()) return 0;
  NetworkAssembler lifeCycles;
  for (const json& e : doc) {
    if (!e.is_object() || !e.contains("params")) continue;
    const json& p = e["params"];
    const json& m = e.contains("method") ? e["method"] : json();
    const std::string method = m.is_string() ? m.get<std::string>() : "";
    if (method == "Runtime.consoleAPICalled") checkLog(ParseConsoleAPICalled(p));
    if (method == "Runtime.exceptionThrown") checkLog(ParseExceptionThrown(p));
    if (method == "Log.entryAdded") checkLog(ParseLogEntry(p));
    if (method == "Network.requestWillBeSent") lifeCycles.RequestWillBeSent(p);
    if (method == "Network.responseReceived") lifeCycles.ResponseReceived(p);
    if (method == "Network.loadingFinished") checkRecord(lifeCycles.LoadingFinished(p));
    if (method == "Network.loadingFailed") checkRecord(lifeCycles.LoadingFailed(p));
  }
  return 0;
}
