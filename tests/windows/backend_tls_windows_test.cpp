// https and wss on WinHTTP against a real TLS end: tls-run.sh makes a CA for the run and
// starts tls_relay.py, which completes TLS on 127.0.0.1 with a good, an expired, an untrusted
// and a wrong-host certificate and relays what it decrypts to the plain test peer here. The
// CA is trusted only in this prefix's current-user Root store, for the program's run.
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/client.h"
#include "backend/http.h"
#include "backend/session_socket.h"
#include "peer/routes.h"
#include "peer/test_peer.h"
#include "support/test_env.h"

namespace tavro::backend {
namespace {

using namespace std::chrono_literals;
using testing::JSONReply;
using testing::Routes;
using testing::TestPeer;

constexpr wchar_t kCASubject[] = L"Tavro test CA";

// The run folder tls-run.sh made, as a Windows path (wine maps the host's root to Z:).
std::string runDir() {
  const char* dir = std::getenv("TAVRO_TLS_DIR");
  if (dir == nullptr) return "";
  std::string d = dir;
  if (d.starts_with("/")) d = "Z:" + d;
  for (char& c : d) {
    if (c == '/') c = '\\';
  }
  return d;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

HCERTSTORE openRoot() { return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"); }

// Takes every test CA out of the store (also one a killed earlier run left behind).
void removeTestCAs() {
  HCERTSTORE root = openRoot();
  if (root == nullptr) return;
  for (;;) {
    PCCERT_CONTEXT c = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, kCASubject,
                                                  nullptr);
    if (c == nullptr) break;
    if (!CertDeleteCertificateFromStore(c)) break;  // frees c
  }
  // The deletions reach the prefix's registry only on a commit: the store stays open elsewhere
  // in the process (WinHTTP's certificate checks), so closing it here writes nothing.
  CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(root, 0);
}

class WinTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    removeTestCAs();
    const std::string pem = readAll(runDir() + "\\ca.pem");
    ASSERT_FALSE(pem.empty()) << "no test CA: run through tests/windows/tls-run.sh";
    DWORD size = 0;
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
    std::vector<BYTE> der(size);
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr));
    HCERTSTORE root = openRoot();
    ASSERT_NE(root, nullptr);
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(root, 0);
    ASSERT_TRUE(added) << GetLastError();
  }
  static void TearDownTestSuite() { removeTestCAs(); }

  void SetUp() override {
    for (std::istringstream in(readAll(runDir() + "\\ports")); in;) {
      std::string kind;
      int port = 0;
      if (in >> kind >> port) ports[kind] = port;
    }
    ASSERT_EQ(ports.size(), 4u);
    routes.Set("GET /api/app/me", JSONReply(R"({"ok":true})"));
    // The relay dials whichever peer the target file names.
    std::ofstream(runDir() + "\\target") << peer.Port() << "\n";
  }

  // The relay's lines for kind, once it has logged n of them.
  std::vector<std::string> relayLog(const std::string& kind, std::size_t n) {
    std::vector<std::string> lines;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      lines.clear();
      std::istringstream in(readAll(runDir() + "\\log"));
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kind + " ")) lines.push_back(line);
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }

  HttpResponse get(const std::string& kind, std::string* err) {
    HttpRequest req;
    req.URL = "https://127.0.0.1:" + std::to_string(ports[kind]) + "/api/app/me";
    req.Headers = {"Authorization: Bearer tok-1"};
    auto r = DoHTTP(req);
    if (!r) {
      *err = r.error().Message();
      return {};
    }
    return *r;
  }

  testing::ScopedEnv noProxy{"no_proxy", "*"};
  Routes routes;
  TestPeer peer{routes.Handler()};
  std::map<std::string, int> ports;
};

TEST_F(WinTLS, ATrustedCertificateCarriesRestCallsAndTheSessionSocket) {
  std::string err;
  auto resp = get("good", &err);
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Body, R"({"ok":true})");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].Header("Authorization"), "Bearer tok-1");

  auto ws = SessionSocket::Dial("wss://127.0.0.1:" + std::to_string(ports["good"]) + "/ws/s1", "tok-2");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->WriteText(R"({"type":"paused"})"));
  ASSERT_TRUE((*ws)->WriteTextAndClose(R"({"type":"finished","durationSeconds":1})"));
  (*ws)->Abort();
  ASSERT_TRUE(peer.WaitClosed(0, 20s));
  const auto s = peer.Sockets()[0];
  EXPECT_EQ(s.Handshake.Target, "/ws/s1");
  EXPECT_EQ(s.Handshake.Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(s.Messages,
            (std::vector<std::string>{R"({"type":"paused"})", R"({"type":"finished","durationSeconds":1})"}));
  EXPECT_EQ(s.CloseCode, 1000);
  for (const auto& line : relayLog("good", 2)) EXPECT_TRUE(line.find(" tls=ok ") != std::string::npos) << line;
}

// The client as the program uses it: an https backend whose session socket is wss on the
// same origin.
TEST_F(WinTLS, TheClientUsesAnHttpsBackendAndItsWssSessionSocket) {
  const std::string origin = "127.0.0.1:" + std::to_string(ports["good"]);
  routes.Set("POST /api/app/sessions", JSONReply(R"({"sessionId":"s1","wsUrl":"wss://)" + origin + R"(/ws/s1"})"));
  auto client = NewClient("https://" + origin, "tok-3");
  auto session = client->CreateSession("sc", "qa", std::nullopt);
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(client->MarkFinished("s1", 2.5));
  ASSERT_TRUE(peer.WaitClosed(0, 20s));
  const auto s = peer.Sockets()[0];
  EXPECT_EQ(s.Handshake.Header("Authorization"), "Bearer tok-3");
  ASSERT_FALSE(s.Messages.empty());
  EXPECT_EQ(s.Messages.back(), R"({"type":"finished","durationSeconds":2.5})");
  EXPECT_EQ(s.CloseCode, 1000);
}

// Each refused certificate: the call fails with a TLS error, and the relay saw a TLS hello
// and decrypted nothing, so neither the request nor the token went out, in the clear or at
// all. Wine's WinHTTP does not report why it refused a certificate (Windows does); where the
// text names a reason, it is the right one.
TEST_F(WinTLS, ARefusedCertificateFailsClearlyAndSendsNothing) {
  const struct {
    const char* kind;
    const char* why;
  } cases[] = {
      {"expired", "has expired"},
      {"stranger", "is not issued by a trusted authority"},
      {"wronghost", "is issued for another host name"},
  };
  auto checkText = [](const std::string& text, const std::string& prefix, const std::string& why) {
    EXPECT_TRUE(text.starts_with(prefix + "the s")) << text;
    if (text.find("the server's certificate ") != std::string::npos) {
      EXPECT_NE(text.find(why), std::string::npos) << text;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string err;
    get(c.kind, &err);
    checkText(err, "GET: TLS: ", c.why);
    auto ws = SessionSocket::Dial("wss://127.0.0.1:" + std::to_string(ports[c.kind]) + "/ws/s1", "tok-2");
    ASSERT_FALSE(ws);
    checkText(ws.error().Message(), "tls handshake: ", c.why);

    const auto lines = relayLog(c.kind, 2);
    ASSERT_GE(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_NE(line.find(" first=16 "), std::string::npos) << line;  // a TLS handshake record
      EXPECT_TRUE(line.ends_with(" plain=0")) << line;
    }
  }
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_TRUE(peer.Sockets().empty());
}

}  // namespace
}  // namespace tavro::backend
