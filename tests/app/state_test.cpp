// Path rules, the page route and the session record's guarded fields.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "app/state.h"
#include "pavu/transport/transport.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

// Checks where the helper, recordings and browser profile are placed, which names may enter a
// path, how the page route answers, and that screenshot numbers stay unique across threads. The
// path tests build small trees in temporary folders, with stub scripts standing in for the helper,
// and steer the code through environment variables. The page route is called directly first, then
// through a loopback server with raw requests, where the bytes of GET and HEAD answers can be
// compared.
void makeExecutable(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

TEST(HelperBinaryPath, EnvironmentThenBesideThenInstalledThenTheBuildTree) {
  // The variable wins over every other place, so one inherited from the shell would decide all the
  // rows below.
  ScopedEnv noEnv("TAVRO_HELPER_PATH", nullptr);
  EXPECT_EQ(app::helperBinaryPathFor(""), "build/bin/CaptureHelper");
  // Each row: the helpers present below a fresh folder, and which one the program in bin/ runs.
  struct Case {
    std::vector<std::string> present;
    std::string expected;  // relative to the folder; "" for the relative build-tree path
  };
  // Rows with two helpers fix the order: bin/ beats lib/tavro-desktop/, which beats
  // bin/build/bin/. A row expecting "" falls through to the relative build-tree path.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"bin/build/bin/CaptureHelper"}, "bin/build/bin/CaptureHelper"},
      {{"lib/tavro-desktop/CaptureHelper"}, "lib/tavro-desktop/CaptureHelper"},
      {{"bin/build/bin/CaptureHelper", "lib/tavro-desktop/CaptureHelper"}, "lib/tavro-desktop/CaptureHelper"},
      {{"lib/tavro-desktop/CaptureHelper", "bin/CaptureHelper"}, "bin/CaptureHelper"},
      {{"lib/CaptureHelper", "bin/lib/tavro-desktop/CaptureHelper"}, ""},  // neither is the installed place
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.present) makeExecutable(dir.path() + "/" + f);
    // No file is made at this path; the lookup needs only its folder.
    const std::string exe = dir.path() + "/bin/tavro-desktop";
    EXPECT_EQ(app::helperBinaryPathFor(exe), c.expected.empty() ? "build/bin/CaptureHelper" : dir.path() + "/" + c.expected)
        << ::testing::PrintToString(c.present);
  }
  TempDir dir;
  const std::string exe = dir.path() + "/bin/tavro-desktop";
  makeExecutable(dir.path() + "/bin/CaptureHelper");
  {
    ScopedEnv env("TAVRO_HELPER_PATH", "/does/not/exist");
    EXPECT_EQ(app::helperBinaryPathFor(exe), "/does/not/exist");  // taken unchecked
  }
  // Set but empty counts as not set, so the helper beside the program is found again.
  ScopedEnv empty("TAVRO_HELPER_PATH", "");
  EXPECT_EQ(app::helperBinaryPathFor(exe), dir.path() + "/bin/CaptureHelper");
}

TEST(VideoOutputPath, SessionIdAndUnixSecondsInThePrivateRecordingsFolder) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  // The name holds whole seconds and the clock may tick during the call, so the stamp is checked
  // against a range.
  const auto before = std::time(nullptr);
  auto p = app::videoOutputPath("sess-42");
  const auto after = std::time(nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*p, m, std::regex(dir.path() + "/Tavro/Recordings/tavro-sess-42-([0-9]+)\\.mp4")));
  const long long secs = std::stoll(m[1]);
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/Tavro/Recordings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The diagnostics browser's profile: made fresh, owner-only whatever the umask; a folder of
// that name that already exists is refused rather than used.
TEST(ProfileDir, MadeFreshAndOwnerOnly) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  // With the umask at 0 nothing narrows the mode the code asks for, so 0700 has to be its own
  // doing. The umask belongs to the whole process and is put back before the first ASSERT can
  // leave the test.
  const mode_t old = ::umask(0);
  auto p = app::createProfileDir("sess-7");
  ::umask(old);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, dir.path() + "/tavro-cdp-profile-sess-7");
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(app::createProfileDir("sess-7"));
}

TEST(SafeNamePart, OnlyPlainNamesBecomePartOfAPath) {
  // "..a" passes because only the whole names "." and ".." are refused; 128 characters is the
  // longest name allowed.
  for (const std::string& ok : std::vector<std::string>{"a", "sess-1", "A.b_c-9", "..a", std::string(128, 'x')}) {
    EXPECT_TRUE(app::isSafeNamePart(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the text would end there and
  // be the valid name "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "a b", "é", std::string("a\0b", 3), std::string(129, 'x')}) {
    EXPECT_FALSE(app::isSafeNamePart(bad)) << bad;
  }
}

TEST(PageRoute, PageForEveryPathFontsBelowTheirPrefix) {
  app::AppState st;
  auto h = app::pageHandler(st);
  pavu::http::Request req;
  req.Method = "GET";
  req.Path = "/";
  auto page = h(req);
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Headers.Get("Content-Type"), "text/html");
  EXPECT_NE(page.Body.find("data-signed-in=\"false\""), std::string::npos);
  EXPECT_NE(page.Body.find("data-onboarding=\"true\""), std::string::npos);
  {
    std::lock_guard lock(st.mu);
    st.signedI = true;
    st.onboardingDone = true;
  }
  req.Path = "/anything/else";
  auto other = h(req);
  EXPECT_EQ(other.Status, 200);
  // The handler was made before the fields changed, so it has to read the state at each request.
  // The onboarding attribute is the inverse of onboardingDone.
  EXPECT_NE(other.Body.find("data-signed-in=\"true\""), std::string::npos);
  EXPECT_NE(other.Body.find("data-onboarding=\"false\""), std::string::npos);

  req.Path = "/fonts/Inter.ttf";
  auto font = h(req);
  EXPECT_EQ(font.Status, 200);
  EXPECT_EQ(font.Headers.Get("Content-Type"), "font/ttf");
  EXPECT_GT(font.Body.size(), 10000u);
  // Both ends of a range count, so 0-3 is 4 bytes. The header stays on req for the missing font
  // below.
  req.Headers.Set("Range", "bytes=0-3");
  auto part = h(req);
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(part.Body.size(), 4u);
  req.Path = "/fonts/missing.ttf";
  EXPECT_EQ(h(req).Status, 404);
}

// The whole answer of the loopback server to one request sent as raw text.
std::string askRaw(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test program. If connecting or sending fails, the answer stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    // Reads until the server closes the connection, so the request has to say "Connection: close"
    // or this could wait on an open one.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The value of a header in a raw answer ("" when absent).
std::string headerOf(const std::string& answer, const std::string& name) {
  std::smatch m;
  // Starting at the line break keeps the name from matching the tail of a longer header name.
  if (std::regex_search(answer, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return m[1];
  return "";
}

TEST(PageRoute, HeadOnAFontAnswersTheLengthOfItsBody) {
  app::AppState st;
  auto server = pavu::transport::NewLoopbackTransport(app::pageHandler(st), nullptr);
  ASSERT_TRUE(server->Start());
  const int port = server->Config().Port;
  for (const std::string range : {"", "Range: bytes=0-3\r\n"}) {
    SCOPED_TRACE(range);
    const std::string head = "/fonts/Inter.ttf HTTP/1.1\r\nHost: 127.0.0.1\r\n" + range + "Connection: close\r\n\r\n";
    const std::string got = askRaw(port, "GET " + head);
    const std::string headGot = askRaw(port, "HEAD " + head);
    const auto bodyAt = got.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << got.substr(0, 200);
    const std::size_t bodySize = got.size() - bodyAt - 4;
    EXPECT_GT(bodySize, 0u);
    EXPECT_EQ(headerOf(got, "Content-Length"), std::to_string(bodySize));
    // Twelve characters reach the end of the status code, as in "HTTP/1.1 206".
    EXPECT_EQ(headGot.substr(0, 12), got.substr(0, 12));  // the same status
    EXPECT_EQ(headerOf(headGot, "Content-Length"), std::to_string(bodySize));
    // Nothing follows the header.
    EXPECT_EQ(headGot.find("\r\n\r\n"), headGot.size() - 4);
  }
  ASSERT_TRUE(server->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

// The guarded fields change from several threads; each change is seen whole.
TEST(ActiveSession, ScreenshotNumbersAreNeverHandedOutTwice) {
  app::ActiveSession s;
  std::vector<std::thread> threads;
  // Sized up front, one list per thread, so the threads share nothing but the session's counter
  // and the lists need no lock.
  std::vector<std::vector<std::int64_t>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(s.takeScreenshotSeq());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::int64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // The 4000 sorted numbers must equal their indexes, 0 to 3999. If 7 were handed out twice, index
  // 8 would hold 7 and fail; a skipped number would show the same way.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::int64_t>(i));
}

}  // namespace
}  // namespace tavro::testing
