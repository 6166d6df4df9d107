// Network assembly: joins the DevTools events of one request ("Network.requestWillBeSent",
// "Network.responseReceived", then "Network.loadingFinished" or "Network.loadingFailed") by
// request id into one NetworkRecord, produced when the request ends. URLs and header values
// are redacted as they come in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "diag/redactor.h"

namespace tavro::diag {

// One network record, fields in the order they are sent. A plain value: copy or move it
// across threads freely.
struct NetworkRecord {
  std::string Method;
  std::string URL;  // after RedactURL
  std::string ResourceType;
  std::optional<std::int64_t> Status;      // absent when no response was seen
  std::optional<std::string> MimeType;     // absent when no response was seen
  std::optional<double> DurationMs;        // start event to end event
  bool Failed = false;
  std::optional<std::string> ErrorText;    // failed requests with an error text only
  Headers RequestHeaders;                  // after RedactHeaders; empty when none
  std::optional<Headers> ResponseHeaders;  // after RedactHeaders; absent without response
  std::optional<std::int64_t> ResponseSize;  // encoded bytes; finished requests only
  double Timestamp = 0;  // the start event's time: browser monotonic seconds

  bool operator==(const NetworkRecord&) const = default;
};

// NetworkAssembler keeps the requests in flight until they end. A request whose response
// came but whose body the page never reads never "finishes" in the browser (a fetch whose
// answer only had its status looked at): Unfinished hands such requests out, complete but
// for their size, once their response is old enough. Entries of requests without any
// response stay until the assembler is dropped (the capture makes a new one per start).
//
// Thread contract: internally locked; any thread may call any operation. Events of one
// request must arrive in the browser's order for the record to be meaningful.
class NetworkAssembler {
 public:
  NetworkAssembler() = default;
  NetworkAssembler(const NetworkAssembler&) = delete;
  NetworkAssembler& operator=(const NetworkAssembler&) = delete;

  void RequestWillBeSent(const nlohmann::json& params);
  void ResponseReceived(const nlohmann::json& params);
  std::optional<NetworkRecord> LoadingFinished(const nlohmann::json& params);
  std::optional<NetworkRecord> LoadingFailed(const nlohmann::json& params);

  // The requests whose response arrived at least `after` seconds before `now` (browser
  // monotonic seconds, as the network events carry them) and that have not ended: their
  // records, duration up to the response, taken out of the assembler.
  std::vector<NetworkRecord> Unfinished(double now, double after);
  // Requests in flight (for tests and diagnostics).
  std::size_t Pending() const;

 private:
  struct pendingRequest {
    std::string method;
    std::string url;
    std::string resourceType;
    double startTime = 0;
    Headers reqHeaders;
    std::optional<std::int64_t> status;
    std::optional<std::string> mimeType;
    std::optional<Headers> respHeaders;
    std::optional<double> responseTime;  // when the response arrived (monotonic seconds)
  };

  std::optional<pendingRequest> take(const std::string& id);
  // Drops the entry's place in `answered` (under mu).
  void unindex(const std::string& id, const pendingRequest& entry);
  static NetworkRecord record(pendingRequest&& entry, const nlohmann::json& params,
                              bool failed);

  mutable std::mutex mu;  // guards pending, answered and the fields of pending's entries
  std::unordered_map<std::string, pendingRequest> pending;
  // (responseTime, id) of every pending entry with a response time, oldest first, so that
  // Unfinished looks only at the entries it hands out.
  std::set<std::pair<double, std::string>> answered;
};

}  // namespace tavro::diag
