// The identity files, the certificate we make, the peer-certificate check and the session
// settings, tested on temporary directories and a socket pair.
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "identity/cert_maker.h"

namespace tandrel::identity {
namespace {

namespace fs = std::filesystem;
using testing::CertParams;
using testing::MakeCert;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/identity_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

gnutls_x509_crt_t ParsePem(const std::string& pem) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  EXPECT_GE(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
  return crt;
}

std::vector<unsigned char> FromBase64(const std::string& text) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                    static_cast<unsigned>(text.size())};
  gnutls_datum_t out{};
  EXPECT_GE(gnutls_base64_decode2(&in, &out), 0);
  std::vector<unsigned char> v(out.data, out.data + out.size);
  gnutls_free(out.data);
  return v;
}

TEST(Identity, FirstStartWritesCertificateOfTheTemplate) {
  TempDir dir;
  time_t before = time(nullptr);
  auto me = LoadOrNewIdentity(dir.path());
  ASSERT_TRUE(me) << me.error().Text();

  for (const char* name : {"id.cert", "id.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::string cert_pem = Slurp(dir.File("id.cert"));
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(Slurp(dir.File("id.key")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  gnutls_x509_crt_t crt = ParsePem(cert_pem);
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  unsigned char serial[20];
  size_t serial_size = sizeof serial;
  ASSERT_GE(gnutls_x509_crt_get_serial(crt, serial, &serial_size), 0);
  EXPECT_EQ(std::vector<unsigned char>(serial, serial + serial_size),
            std::vector<unsigned char>{1});

  // Empty names: the DER of an empty sequence.
  const std::vector<unsigned char> empty_name{0x30, 0x00};
  gnutls_datum_t raw{};
  ASSERT_GE(gnutls_x509_crt_get_raw_dn(crt, &raw), 0);
  EXPECT_EQ(std::vector<unsigned char>(raw.data, raw.data + raw.size), empty_name);
  gnutls_free(raw.data);
  ASSERT_GE(gnutls_x509_crt_get_raw_issuer_dn(crt, &raw), 0);
  EXPECT_EQ(std::vector<unsigned char>(raw.data, raw.data + raw.size), empty_name);
  gnutls_free(raw.data);

  // Validity: from one calendar day before now, for one calendar year.
  time_t start = gnutls_x509_crt_get_activation_time(crt);
  time_t end = gnutls_x509_crt_get_expiration_time(crt);
  struct tm want {};
  localtime_r(&before, &want);
  want.tm_mday -= 1;
  want.tm_isdst = -1;
  time_t want_start = mktime(&want);
  EXPECT_LE(std::abs(static_cast<long>(start - want_start)), 60);
  struct tm s {
  }, e{};
  localtime_r(&start, &s);
  localtime_r(&end, &e);
  EXPECT_EQ(e.tm_year, s.tm_year + 1);
  EXPECT_EQ(e.tm_mon, s.tm_mon);
  EXPECT_EQ(e.tm_mday, s.tm_mday);
  EXPECT_EQ(e.tm_hour, s.tm_hour);

  unsigned usage = 0, critical = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(crt, &usage, &critical), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_KEY_CERT_SIGN));
  unsigned ca = 0;
  int pathlen = 0;
  ASSERT_GE(gnutls_x509_crt_get_basic_constraints(crt, &critical, &ca, &pathlen), 0);
  EXPECT_EQ(ca, 1u);
  EXPECT_EQ(pathlen, -1);

  std::vector<std::string> ekus;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t size = sizeof oid;
    if (gnutls_x509_crt_get_key_purpose_oid(crt, i, oid, &size, nullptr) < 0) break;
    ekus.emplace_back(oid);
  }
  EXPECT_EQ(ekus, (std::vector<std::string>{GNUTLS_KP_TLS_WWW_CLIENT, GNUTLS_KP_TLS_WWW_SERVER}));
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_EDDSA_ED25519);

  // The device id is the base64 of the 32 public-key bytes.
  gnutls_datum_t x{}, y{};
  gnutls_ecc_curve_t curve;
  ASSERT_GE(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  std::vector<unsigned char> pub(x.data, x.data + x.size);
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(me->Id().Full().size(), 44u);
  EXPECT_EQ(me->Id().Full().back(), '=');
  EXPECT_EQ(FromBase64(me->Id().Full()), pub);
  EXPECT_EQ(pub.size(), 32u);
  gnutls_x509_crt_deinit(crt);
}

TEST(Identity, SecondStartLoadsTheSameIdentity) {
  TempDir dir;
  auto first = LoadOrNewIdentity(dir.path());
  ASSERT_TRUE(first);
  std::string cert = Slurp(dir.File("id.cert"));
  bool created = true;
  auto second = LoadOrNewIdentity(dir.path(), &created);
  ASSERT_TRUE(second);
  EXPECT_FALSE(created);
  EXPECT_EQ(second->Id(), first->Id());
  EXPECT_EQ(Slurp(dir.File("id.cert")), cert);
}

TEST(Identity, UnusableFilesAreReplacedByANewIdentity) {
  auto other = MakeCert();
  auto ecdsa = MakeCert({.pk = GNUTLS_PK_ECDSA});
  struct Case {
    const char* name;
    // Spoils the files of a working identity.
    std::function<void(const TempDir&)> spoil;
  } cases[] = {
      {"truncated key",
       [](const TempDir& d) {
         std::string key = Slurp(d.File("id.key"));
         Spit(d.File("id.key"), key.substr(0, key.size() / 2));
       }},
      {"two certificates",
       [](const TempDir& d) {
         std::string cert = Slurp(d.File("id.cert"));
         Spit(d.File("id.cert"), cert + cert);
       }},
      {"key of another certificate",
       [&](const TempDir& d) { Spit(d.File("id.key"), other.key_pem); }},
      {"ecdsa key pair",
       [&](const TempDir& d) {
         Spit(d.File("id.cert"), ecdsa.cert_pem);
         Spit(d.File("id.key"), ecdsa.key_pem);
       }},
      {"missing key", [](const TempDir& d) { fs::remove(d.File("id.key")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    bool created = false;
    auto first = LoadOrNewIdentity(dir.path(), &created);
    ASSERT_TRUE(first);
    EXPECT_TRUE(created);
    c.spoil(dir);
    std::map<std::string, std::string> spoiled;
    for (const char* f : {"id.cert", "id.key"}) {
      if (fs::exists(dir.File(f))) spoiled[f] = Slurp(dir.File(f));
    }
    EXPECT_FALSE(LoadIdentity(dir.File("id")));
    auto renewed = LoadOrNewIdentity(dir.path(), &created);
    ASSERT_TRUE(renewed) << renewed.error().Text();
    EXPECT_TRUE(created);
    EXPECT_NE(renewed->Id(), first->Id());
    // The old files are moved aside, not overwritten: they may be all that is left of the id.
    std::map<std::string, std::string> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string name = e.path().filename();
      size_t bad = name.find(".bad-");
      if (bad != std::string::npos) aside[name.substr(0, bad)] = Slurp(e.path());
    }
    EXPECT_EQ(aside, spoiled);
    // Both files now hold the new identity.
    auto reloaded = LoadIdentity(dir.File("id"));
    ASSERT_TRUE(reloaded) << reloaded.error().Text();
    EXPECT_EQ(reloaded->Id(), renewed->Id());
  }
}

TEST(Identity, FromPemRefusesChainsAndOtherKeys) {
  auto two = MakeCert({.chain_of_two = true});
  auto e1 = DeviceIdentity::FromPem(two.cert_pem, two.key_pem);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Text(), "unexpected cert chain length");
  auto ecdsa = MakeCert({.pk = GNUTLS_PK_ECDSA});
  auto e2 = DeviceIdentity::FromPem(ecdsa.cert_pem, ecdsa.key_pem);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Text(), "private key is not ed25519");
}

TEST(Identity, DeviceIdOfOtherKeyTypesFails) {
  auto ecdsa = MakeCert({.pk = GNUTLS_PK_ECDSA});
  auto id = DeviceIdFromCert(ecdsa.der[0]);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "public key is not ed25519");
  auto ok = DeviceIdFromCert(MakeCert().der[0]);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Full().size(), 44u);
}

TEST(VerifyPeerCert, Cases) {
  time_t now = time(nullptr);
  auto own = GenerateCert();
  ASSERT_TRUE(own);
  gnutls_x509_crt_t own_crt = ParsePem(own->cert);
  std::vector<unsigned char> own_der = testing::Der(own_crt);
  gnutls_x509_crt_deinit(own_crt);

  struct Case {
    const char* name;
    std::vector<CertDer> certs;
    const char* want;  // nullptr: accepted
  };
  std::vector<Case> cases = {
      {"our own certificate", {own_der}, nullptr},
      {"no extended key usage", MakeCert({.ekus = {}}).der, nullptr},
      {"server authentication only", MakeCert({.ekus = {GNUTLS_KP_TLS_WWW_SERVER}}).der, nullptr},
      {"any extended key usage", MakeCert({.ekus = {GNUTLS_KP_ANY}}).der, nullptr},
      {"ecdsa", MakeCert({.pk = GNUTLS_PK_ECDSA}).der,
       "expected public key algorithm ed25519, got ECDSA"},
      {"rsa", MakeCert({.pk = GNUTLS_PK_RSA}).der,
       "expected public key algorithm ed25519, got RSA"},
      {"chain of two", MakeCert({.chain_of_two = true}).der, "expected 1 cert, got 2"},
      {"none", {}, "expected 1 cert, got 0"},
      {"code signing only", MakeCert({.ekus = {GNUTLS_KP_CODE_SIGNING}}).der,
       "certificate specifies an incompatible key usage"},
      {"expired", MakeCert({.not_before = now - 10 * 86400, .not_after = now - 86400}).der,
       "certificate has expired or is not yet valid"},
      {"not yet valid", MakeCert({.not_before = now + 86400, .not_after = now + 10 * 86400}).der,
       "certificate has expired or is not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error e = VerifyPeerCert(c.certs);
    if (c.want == nullptr) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want);
    }
  }
  // Bytes that are no certificate fail with the parser's error.
  EXPECT_TRUE(VerifyPeerCert({CertDer{0x30, 0x03, 0x02, 0x01, 0x01}}));
}

// Runs a server and a client session, both set up by ConfigureSession, over a socket pair.
struct Handshake {
  int server_rc = 0, client_rc = 0;
  core::Error server_err, client_err;
  core::Result<core::DeviceId> server_sees, client_sees;
  std::string alpn;
  gnutls_protocol_t version = GNUTLS_VERSION_UNKNOWN;
};

Handshake RunHandshake(const DeviceIdentity& server, const DeviceIdentity& client,
                       bool tls13_only) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Handshake h;
  std::thread t([&] {
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER);
    EXPECT_FALSE(server.ConfigureSession(s, tls13_only));
    gnutls_transport_set_int(s, sv[0]);
    do h.server_rc = gnutls_handshake(s);
    while (h.server_rc < 0 && !gnutls_error_is_fatal(h.server_rc));
    if (h.server_rc == 0) {
      h.server_sees = PeerDeviceId(s);
      gnutls_datum_t p{};
      if (gnutls_alpn_get_selected_protocol(s, &p) == 0) {
        h.alpn.assign(reinterpret_cast<char*>(p.data), p.size);
      }
      h.version = gnutls_protocol_get_version(s);
    } else {
      h.server_err = HandshakeError(s, h.server_rc);
    }
    gnutls_deinit(s);
    ::close(sv[0]);
  });
  gnutls_session_t c;
  gnutls_init(&c, GNUTLS_CLIENT);
  EXPECT_FALSE(client.ConfigureSession(c, tls13_only));
  gnutls_transport_set_int(c, sv[1]);
  do h.client_rc = gnutls_handshake(c);
  while (h.client_rc < 0 && !gnutls_error_is_fatal(h.client_rc));
  if (h.client_rc == 0) {
    h.client_sees = PeerDeviceId(c);
    // The server judges our certificate after our handshake has ended: wait for its verdict.
    char b;
    (void)gnutls_record_recv(c, &b, 1);
  } else {
    h.client_err = HandshakeError(c, h.client_rc);
  }
  ::shutdown(sv[1], SHUT_RDWR);
  t.join();
  gnutls_deinit(c);
  ::close(sv[1]);
  return h;
}

TEST(ConfigureSession, BothSidesIdentifyEachOther) {
  TempDir a, b;
  auto server = LoadOrNewIdentity(a.path());
  auto client = LoadOrNewIdentity(b.path());
  ASSERT_TRUE(server && client);
  for (bool tls13_only : {false, true}) {
    SCOPED_TRACE(tls13_only ? "tls 1.3 only" : "defaults");
    Handshake h = RunHandshake(*server, *client, tls13_only);
    ASSERT_EQ(h.server_rc, 0) << h.server_err.Text() << " / client: " << h.client_err.Text();
    ASSERT_EQ(h.client_rc, 0) << h.client_err.Text();
    ASSERT_TRUE(h.server_sees);
    ASSERT_TRUE(h.client_sees);
    EXPECT_EQ(*h.server_sees, client->Id());
    EXPECT_EQ(*h.client_sees, server->Id());
    EXPECT_EQ(h.alpn, "tandrel");
    if (tls13_only) {
      EXPECT_EQ(h.version, GNUTLS_TLS1_3);
    }
  }
}

TEST(ConfigureSession, PrioritiesAreValid) {
  for (const char* p : {kPriority, kPriorityTls13}) {
    gnutls_priority_t prio;
    const char* err = "";
    int rc = gnutls_priority_init(&prio, p, &err);
    EXPECT_EQ(rc, 0) << p << " at " << err;
    if (rc == 0) gnutls_priority_deinit(prio);
  }
}

}  // namespace
}  // namespace tandrel::identity
