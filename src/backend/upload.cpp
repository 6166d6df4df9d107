/*
 * Sends a file as the body of an HTTP PUT and repeats the whole attempt when the send itself
 * fails. The options are applied in order to one settings object, and empty client and sleep
 * functions then get defaults. Each attempt opens the file again, so the body starts at byte 0 and
 * the progress count at 0, and a client from the factory pulls the bytes through the request's
 * stream callback. An HTTP answer of whatever status ends the loop.
 */
#include "backend/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/file.h"

namespace tavro::backend {
namespace {

constexpr int kAttempts = 5;

Error errnoError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// An open file descriptor, closed when the object goes.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

  Result<std::size_t> Read(std::span<char> buf) {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      // A count of 0 is passed on as the end of the file; a read interrupted by a signal is
      // repeated.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Error(fmt::format("read: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<std::size_t> progressReader::Read(std::span<char> buf) {
  auto n = r(buf);
  // Errors and the end of the file pass through unreported, so an empty file causes no progress
  // call.
  if (n && *n > 0) {
    sent += static_cast<std::int64_t>(*n);
    if (fn) fn(sent, total);
  }
  return n;
}

UploadOption WithProgress(std::function<void(std::int64_t, std::int64_t)> fn) {
  return [fn = std::move(fn)](uploadOptions& o) { o.progress = fn; };
}

UploadOption WithSleepFunc(std::function<void(std::chrono::milliseconds)> fn) {
  return [fn = std::move(fn)](uploadOptions& o) { o.sleepFunc = fn; };
}

UploadOption WithClientFactory(std::function<HttpDoer()> fn) {
  return [fn = std::move(fn)](uploadOptions& o) { o.clientFactory = fn; };
}

Result<void> UploadVideo(const std::string& url, const std::string& path,
                         const std::vector<UploadOption>& opts) {
  uploadOptions o;
  for (const auto& opt : opts) opt(o);
  if (!o.clientFactory) o.clientFactory = [] { return HttpDoer(&DoHTTP); };
  if (!o.sleepFunc) o.sleepFunc = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  std::optional<Error> lastErr;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The stream lambdas below hold f by reference, so the client must be done with the stream
    // when its call returns: f closes at the end of each iteration.
    File f(OpenFd(path, O_RDONLY, 0));
    if (f.fd() < 0) return Wrap("upload: open file: {}", errnoError("open", path, errno));
#ifdef _WIN32
    struct _stat64 st {};  // the plain stat's size is 32 bits there
    const int statRc = ::_fstat64(f.fd(), &st);
#else
    struct stat st{};
    const int statRc = ::fstat(f.fd(), &st);
#endif
    if (statRc != 0) return Wrap("upload: stat file: {}", errnoError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) {
      return Wrap("upload: open file: {}", Errorf("open {}: not a regular file", path));
    }
    const std::int64_t size = st.st_size;

    HttpRequest req;
    req.Method = "PUT";
    req.URL = url;
    req.Headers = {"Content-Type: video/mp4"};
    req.StreamLength = size;
    // Bounded by stalls only: a large video on a slow link takes as long as it needs. The
    // answer's body is never looked at.
    req.Stall = CurrentTimeouts().UploadStall;
    req.MaxBody = kMaxErrorBodyBytes;
    if (o.progress) {
      // Shared, because copies of the stream function must add to one count.
      auto pr = std::make_shared<progressReader>();
      pr->r = [&f](std::span<char> b) { return f.Read(b); };
      pr->total = size;
      pr->fn = o.progress;
      req.Stream = [pr](std::span<char> b) { return pr->Read(b); };
    } else {
      req.Stream = [&f](std::span<char> b) { return f.Read(b); };
    }
    if (auto ok = CheckURL(url); !ok) return Wrap("upload: build request: {}", ok.error());

    auto resp = o.clientFactory()(req);
    if (!resp) {
      if (Is(resp.error(), kBuildRequest)) return Wrap("upload: build request: {}", resp.error());
      lastErr = Wrap("upload attempt {}/{}: {}", attempt, kAttempts, resp.error());
      // Attempt 3 shifts 1 left by 2 and waits 4 s; after the fifth there is no wait.
      if (attempt < kAttempts) o.sleepFunc(std::chrono::seconds(1LL << (attempt - 1)));
      continue;
    }
    if (resp->Status < 200 || resp->Status > 299) {
      // Callers reach the status with As<HTTPStatus> and the kind with Is. A redirect such as 302
      // is an error here too.
      return Error::WithPayload(fmt::format("upload: HTTP {}", resp->Status), HTTPStatus{resp->Status},
                                &kStorageAnswer);
    }
    return Ok();
  }
  // Set by now: the loop leaves an attempt without returning only after storing its error.
  return *lastErr;
}

}  // namespace tavro::backend
