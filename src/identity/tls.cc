// The TLS settings of every session and the peer-certificate check. Any thread; the check keeps
// no state between calls except the refusal reason it leaves for the session's owner.
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "identity/identity.h"

namespace tandrel::identity {

// Every agent's certificate allows certificate signing only, yet signs its handshakes. The library
// accepts that of the peer's certificate only under %COMPAT (whose other relaxations concern
// TLS 1.2, which we do not offer); for our own see DeviceIdentity::FromPem. TLS 1.3 only, with
// AES-GCM first.
const char* const kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%COMPAT";
// For QUIC, which carries no TLS records: no middlebox compatibility mode.
const char* const kPriorityTls13 =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%COMPAT:%DISABLE_TLS13_COMPAT_MODE";

namespace {

// Why the peer check refused a session's peer, kept until the session's owner asks. The
// session's user pointer is not ours to use (the QUIC library keeps its connection there).
std::mutex refusals_mu;
std::unordered_map<gnutls_session_t, core::Error>& Refusals() {
  static auto* m = new std::unordered_map<gnutls_session_t, core::Error>();
  return *m;
}

// Names of public-key algorithms as peers' error texts print them.
std::string AlgorithmName(int pk) {
  switch (pk) {
    case GNUTLS_PK_RSA:
    case GNUTLS_PK_RSA_PSS:
      return "RSA";
    case GNUTLS_PK_DSA:
      return "DSA";
    case GNUTLS_PK_ECDSA:
      return "ECDSA";
    case GNUTLS_PK_EDDSA_ED25519:
      return "Ed25519";
    default:
      return std::to_string(pk);
  }
}

int VerifyCallback(gnutls_session_t s) {
  core::Error e = VerifyPeerCert(PeerCerts(s));
  if (!e) return 0;
  std::lock_guard l(refusals_mu);
  Refusals()[s] = e;
  return GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

core::Error VerifyPeerCert(const std::vector<CertDer>& raw_certs) {
  if (raw_certs.size() != 1) return core::Errorf("expected 1 cert, got {}", raw_certs.size());
  gnutls_x509_crt_t crt = nullptr;
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return GnutlsError(rc, "x509");
  struct Free {
    gnutls_x509_crt_t c;
    ~Free() { gnutls_x509_crt_deinit(c); }
  } free_crt{crt};
  const CertDer& der = raw_certs[0];
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
  if (rc < 0) return GnutlsError(rc, "x509");

  int pk = gnutls_x509_crt_get_pk_algorithm(crt, nullptr);
  if (pk != GNUTLS_PK_EDDSA_ED25519) {
    return core::Errorf("expected public key algorithm ed25519, got {}", AlgorithmName(pk));
  }

  // The certificate is its own and only trust anchor: what remains to check is its validity
  // period and what its extended key usage allows. Its key usage and CA flag do not matter.
  time_t now = time(nullptr);
  time_t not_before = gnutls_x509_crt_get_activation_time(crt);
  time_t not_after = gnutls_x509_crt_get_expiration_time(crt);
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1) ||
      now < not_before || now > not_after) {
    return core::Error::New("certificate has expired or is not yet valid");
  }
  bool any_usage = false, allowed = false;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t size = sizeof oid;
    rc = gnutls_x509_crt_get_key_purpose_oid(crt, i, oid, &size, nullptr);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return GnutlsError(rc, "x509 extended key usage");
    any_usage = true;
    if (std::strcmp(oid, GNUTLS_KP_TLS_WWW_CLIENT) == 0 ||
        std::strcmp(oid, GNUTLS_KP_TLS_WWW_SERVER) == 0 || std::strcmp(oid, GNUTLS_KP_ANY) == 0) {
      allowed = true;
    }
  }
  if (any_usage && !allowed) {
    return core::Error::New("certificate specifies an incompatible key usage");
  }
  return {};
}

core::Error DeviceIdentity::ConfigureSession(gnutls_session_t s, bool tls13_only) const {
  ForgetSession(s);
  // Priorities first: the library decides from them, when the credentials are set, whether
  // the session may use TLS 1.3.
  const char* err_pos = nullptr;
  int rc = gnutls_priority_set_direct(s, tls13_only ? kPriorityTls13 : kPriority, &err_pos);
  if (rc < 0) return GnutlsError(rc, "tls priority");
  rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_.get());
  if (rc < 0) return GnutlsError(rc, "tls credentials");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  rc = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return GnutlsError(rc, "tls alpn");
  // Server side: demand a certificate but name no authority and trust none; only our check
  // judges it. Both calls are ignored on a client session.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_certificate_send_x509_rdn_sequence(s, 1);
  gnutls_session_set_verify_function(s, VerifyCallback);
  return {};
}

std::vector<CertDer> PeerCerts(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &n);
  std::vector<CertDer> out;
  if (list == nullptr) return out;
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) out.emplace_back(list[i].data, list[i].data + list[i].size);
  return out;
}

core::Result<core::DeviceId> PeerDeviceId(gnutls_session_t s) {
  auto certs = PeerCerts(s);
  if (certs.size() != 1) return core::Fail(core::Errorf("expected 1 cert, got {}", certs.size()));
  return DeviceIdFromCert(certs[0]);
}

core::Error HandshakeError(gnutls_session_t s, int rc) {
  {
    std::lock_guard l(refusals_mu);
    auto it = Refusals().find(s);
    if (it != Refusals().end()) {
      core::Error e = it->second;
      Refusals().erase(it);
      return e;
    }
  }
  return GnutlsError(rc, "tls handshake");
}

void ForgetSession(gnutls_session_t s) {
  std::lock_guard l(refusals_mu);
  Refusals().erase(s);
}

}  // namespace tandrel::identity
