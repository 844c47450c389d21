// The device identity: the Ed25519 key and self-signed certificate in the configuration
// directory, the TLS settings built on them, and the check every peer certificate must pass.
// Made once at start on the main thread; afterwards read-only and shared by every thread.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_id.h"
#include "core/error.h"

namespace tandrel::identity {

// One DER-encoded X.509 certificate as it travels in a handshake.
using CertDer = std::vector<unsigned char>;

// The application protocol both ends offer and select.
inline constexpr std::string_view kAlpn = "tandrel";

// TLS priorities: the library's defaults with AES-GCM ahead of the other ciphers (it is an
// order of magnitude faster than ChaCha20 where the CPU has AES instructions).
extern const char* const kPriority;
// The same restricted to TLS 1.3, for QUIC.
extern const char* const kPriorityTls13;

class DeviceIdentity {
 public:
  // This agent's device id, the base64 text of its public key.
  const core::DeviceId& Id() const { return id_; }
  // The credentials holding our certificate and key; shared by every session, never changed.
  gnutls_certificate_credentials_t Credentials() const { return cred_.get(); }
  // Our certificate in DER form.
  const CertDer& Cert() const { return cert_der_; }

  // Sets up a fresh session (made by gnutls_init with GNUTLS_SERVER or GNUTLS_CLIENT) with our
  // settings: credentials, priorities (TLS 1.3 only when `tls13_only`), ALPN "tandrel"
  // (mandatory), a client certificate required by the server, no store-based verification and
  // VerifyPeerCert on the peer's certificates. Any thread.
  core::Error ConfigureSession(gnutls_session_t s, bool tls13_only = false) const;

  // Builds an identity from PEM texts: the certificate chain must hold exactly one
  // certificate ("unexpected cert chain length"), the key must be Ed25519 ("private key is not
  // ed25519") and must match the certificate.
  static core::Result<DeviceIdentity> FromPem(std::string_view cert_pem, std::string_view key_pem);

 private:
  core::DeviceId id_;
  std::shared_ptr<gnutls_certificate_credentials_st> cred_;
  CertDer cert_der_;
};

// Loads `<config_dir>/id.cert` and `<config_dir>/id.key`; when they are missing or unusable,
// makes a new identity and writes both files (mode 0600), after moving unusable files aside
// to `id.cert.bad-<unix time>` and `id.key.bad-<unix time>` (logged). `created` tells which.
// Errors only when a new one cannot be made or written, or an old file cannot be moved.
core::Result<DeviceIdentity> LoadOrNewIdentity(const std::string& config_dir,
                                               bool* created = nullptr);
// `base_path` is the path without suffix: the directory joined with "id".
core::Result<DeviceIdentity> LoadIdentity(const std::string& base_path);
core::Result<DeviceIdentity> NewPermanentIdentity(const std::string& base_path);

// A new Ed25519 key and its self-signed certificate, as PEM texts.
struct CertPem {
  std::string cert;
  std::string key;
};
core::Result<CertPem> GenerateCert();

// The device id of an Ed25519 public key; "public key is not ed25519" for any other key.
core::Result<core::DeviceId> DeviceIdFromPublicKey(gnutls_pubkey_t key);
// The device id of the public key in a DER certificate.
core::Result<core::DeviceId> DeviceIdFromCert(const CertDer& der);

// The check of a peer's certificates: exactly one, Ed25519, currently valid, with an extended
// key usage that allows client or server authentication (or none at all). Stateless; any
// thread, any number at once.
core::Error VerifyPeerCert(const std::vector<CertDer>& raw_certs);

// The certificates the peer presented in a session's completed handshake.
std::vector<CertDer> PeerCerts(gnutls_session_t s);
// The peer's device id after a completed handshake; the peer must have sent one certificate.
core::Result<core::DeviceId> PeerDeviceId(gnutls_session_t s);

// The error of a failed handshake: the reason our peer check refused the peer's certificate
// when it did, else the library's error. Clears what the check left for `s`.
core::Error HandshakeError(gnutls_session_t s, int rc);
// Forgets what the peer check left for `s`; call before gnutls_deinit when the session's
// handshake failed and HandshakeError was not called.
void ForgetSession(gnutls_session_t s);

// The one adapter from GnuTLS return codes to errors: "<what>: <library text>".
core::Error GnutlsError(int rc, std::string_view what);

}  // namespace tandrel::identity
