/*
 * Builds one NetworkRecord from the events that share a request id. RequestWillBeSent stores a
 * redacted entry, ResponseReceived fills in the answer, and LoadingFinished or LoadingFailed takes
 * the entry out and converts it. Answered entries also sit in a time-ordered index, from which
 * Unfinished takes those that got no end event. Both containers change under one mutex, and an
 * entry's responseTime must match its index key.
 */
#include "diag/assembler.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "diag/internal/json_params.h"

namespace tavro::diag {
namespace {

using detail::headersMember;
using detail::intMember;
using detail::numberMember;
using detail::objectMember;
using detail::stringMember;
using nlohmann::json;

// The request id: a non-empty string, or nullptr (the event is then ignored).
const std::string* requestID(const json& params) {
  const std::string* id = stringMember(params, "requestId");
  return id != nullptr && !id->empty() ? id : nullptr;
}

}  // namespace

void NetworkAssembler::RequestWillBeSent(const json& params) {
  const std::string* id = requestID(params);
  if (id == nullptr) return;

  pendingRequest entry;
  if (const std::string* type = stringMember(params, "type")) entry.resourceType = *type;
  // A missing timestamp becomes 0, which record() reads as "start unknown" and so gives no
  // duration.
  entry.startTime = numberMember(params, "timestamp").value_or(0);
  Headers headers;
  if (const json* request = objectMember(params, "request")) {
    if (const std::string* method = stringMember(*request, "method")) entry.method = *method;
    if (const std::string* url = stringMember(*request, "url")) entry.url = *url;
    headers = headersMember(*request, "headers");
  }
  // Redaction runs outside the lock: it is the expensive part.
  if (!entry.url.empty()) entry.url = RedactURL(entry.url);
  entry.reqHeaders = RedactHeaders(headers);

  std::lock_guard lock(mu);
  // A redirect arrives as another start under the same id: the last hop replaces the entry.
  auto [it, inserted] = pending.try_emplace(*id);
  // This must come before the assignment, because the index key is built from the old
  // responseTime. A key left behind would make Unfinished hand out the new hop by the age of the
  // previous hop's answer.
  if (!inserted) unindex(*id, it->second);
  it->second = std::move(entry);
}

void NetworkAssembler::ResponseReceived(const json& params) {
  const std::string* id = requestID(params);
  if (id == nullptr) return;
  {
    // A cheap first look, so that headers of unknown requests are not redacted for nothing. The
    // lock is dropped again, hence the second lookup below.
    std::lock_guard lock(mu);
    if (!pending.contains(*id)) return;
  }
  const json* response = objectMember(params, "response");
  if (response == nullptr) return;

  const std::optional<double> status = numberMember(*response, "status");
  const std::optional<double> at = numberMember(params, "timestamp");
  const std::string* mimeType = stringMember(*response, "mimeType");
  Headers headers = RedactHeaders(headersMember(*response, "headers"));

  std::lock_guard lock(mu);
  // The entry may have ended while the headers were redacted; then nothing is stored.
  auto it = pending.find(*id);
  if (it == pending.end()) return;
  if (status) it->second.status = detail::truncToInt64(*status);
  if (mimeType != nullptr) it->second.mimeType = *mimeType;
  // Set even when the answer carried no headers: an empty list means "answered", an absent one "no
  // response seen".
  it->second.respHeaders = std::move(headers);
  // A NaN time (not from JSON text, but a caller may build one) cannot be ordered: ignored.
  if (at && !std::isnan(*at)) {
    // A second response under the same id moves the entry in the index: the old key goes while
    // responseTime still holds its value.
    unindex(*id, it->second);
    it->second.responseTime = *at;
    answered.emplace(*at, *id);
  }
}

void NetworkAssembler::unindex(const std::string& id, const pendingRequest& entry) {
  if (entry.responseTime) answered.erase({*entry.responseTime, id});
}

// With now 10 and after 3, answers from 6 and 7 go out, while one from 7.5 stays and ends the
// sweep. An infinite now with after 0 empties the index.
std::vector<NetworkRecord> NetworkAssembler::Unfinished(double now, double after) {
  std::vector<NetworkRecord> out;
  std::lock_guard lock(mu);
  // Oldest answer first: the first one still too young ends the sweep.
  for (auto idx = answered.begin(); idx != answered.end() && !(now - idx->first < after);) {
    const double at = idx->first;
    // The id is read through idx, so the entry is extracted before the index element is erased;
    // the time was copied above for the same reason.
    auto node = pending.extract(idx->second);
    idx = answered.erase(idx);
    if (node.empty()) continue;
    const double start = node.mapped().startTime;
    // record() takes the end time from "timestamp", so the response time is passed in that form
    // and the duration runs up to the response.
    NetworkRecord rec = record(std::move(node.mapped()), json{{"timestamp", at}}, false);
    if (start == 0) rec.DurationMs.reset();
    out.push_back(std::move(rec));
  }
  return out;
}

// Removes the entry and its index key in one locked step, so a repeated end event finds nothing
// and gives no second record. The caller then converts the entry without the lock.
std::optional<NetworkAssembler::pendingRequest> NetworkAssembler::take(const std::string& id) {
  std::lock_guard lock(mu);
  auto node = pending.extract(id);
  if (node.empty()) return std::nullopt;
  unindex(id, node.mapped());
  return std::move(node.mapped());
}

NetworkRecord NetworkAssembler::record(pendingRequest&& entry, const json& params,
                                       bool failed) {
  NetworkRecord rec;
  rec.Method = std::move(entry.method);
  rec.URL = std::move(entry.url);
  rec.ResourceType = std::move(entry.resourceType);
  rec.Status = entry.status;
  rec.MimeType = std::move(entry.mimeType);
  // Without both times the duration stays absent instead of being counted from zero.
  if (const std::optional<double> end = numberMember(params, "timestamp");
      end && entry.startTime != 0) {
    // Seconds to milliseconds: a start at 100.0 and an end at 100.25 give 250.
    rec.DurationMs = (*end - entry.startTime) * 1000;
  }
  rec.Failed = failed;
  rec.RequestHeaders = std::move(entry.reqHeaders);
  rec.ResponseHeaders = std::move(entry.respHeaders);
  rec.Timestamp = entry.startTime;
  return rec;
}

std::optional<NetworkRecord> NetworkAssembler::LoadingFinished(const json& params) {
  const std::string* id = requestID(params);
  if (id == nullptr) return std::nullopt;
  std::optional<pendingRequest> entry = take(*id);
  if (!entry) return std::nullopt;
  NetworkRecord rec = record(std::move(*entry), params, false);
  rec.ResponseSize = intMember(params, "encodedDataLength");
  return rec;
}

std::optional<NetworkRecord> NetworkAssembler::LoadingFailed(const json& params) {
  const std::string* id = requestID(params);
  if (id == nullptr) return std::nullopt;
  std::optional<pendingRequest> entry = take(*id);
  if (!entry) return std::nullopt;
  NetworkRecord rec = record(std::move(*entry), params, true);
  // An empty error text counts as none; Failed alone then marks the record.
  if (const std::string* err = stringMember(params, "errorText"); err != nullptr && !err->empty()) {
    rec.ErrorText = *err;
  }
  return rec;
}

std::size_t NetworkAssembler::Pending() const {
  std::lock_guard lock(mu);
  return pending.size();
}

}  // namespace tavro::diag
