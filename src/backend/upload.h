// The video upload: one streaming HTTP PUT of the recording to a pre-signed URL, retried
// after send failures. It uses neither the client's token nor its transfers: the URL carries
// the permission.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "backend/http.h"
#include "base/error.h"

namespace tavro::backend {

// The kind of the error of an answer outside 200–299 from the storage the video is PUT to
// (not the backend's own API): a new upload URL may succeed where this one failed.
inline constexpr ErrorKind kStorageAnswer{"storage answer"};

// Sends one request and gives its answer; DoHTTP by default.
using HttpDoer = std::function<Result<HttpResponse>(const HttpRequest&)>;

// The settings of one upload.
struct uploadOptions {
  std::function<HttpDoer()> clientFactory;                   // one client per attempt
  std::function<void(std::chrono::milliseconds)> sleepFunc;  // the wait between attempts
  // (bytes sent so far in this attempt, file size); runs on the thread that sends the body.
  std::function<void(std::int64_t, std::int64_t)> progress;
};

using UploadOption = std::function<void(uploadOptions&)>;

UploadOption WithProgress(std::function<void(std::int64_t sent, std::int64_t total)> fn);
// Replaces the wait between attempts (tests record the waits instead of sleeping).
UploadOption WithSleepFunc(std::function<void(std::chrono::milliseconds)> fn);
// Replaces the HTTP client made for each attempt.
UploadOption WithClientFactory(std::function<HttpDoer()> fn);

// PUTs the file at path to url with Content-Type "video/mp4" and its length, up to five
// attempts with waits of 1, 2, 4 and 8 s after send failures. Blocks until done. The file is
// streamed from disk, never read whole into memory, and is neither changed nor deleted.
Result<void> UploadVideo(const std::string& url, const std::string& path,
                         const std::vector<UploadOption>& opts = {});

// The body reader with progress: reads from r, adds what it got to sent and reports
// (sent, total) for every read that delivered at least one byte.
struct progressReader {
  std::function<Result<std::size_t>(std::span<char>)> r;
  std::int64_t total = 0;
  std::int64_t sent = 0;
  std::function<void(std::int64_t, std::int64_t)> fn;

  Result<std::size_t> Read(std::span<char> buf);
};

}  // namespace tavro::backend
