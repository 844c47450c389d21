// Test certificates of every shape a peer might present (other key types, chains, expired,
// other extended key usages), made with GnuTLS. Test threads only.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace tandrel::testing {

inline void Check(int rc, const char* what) {
  if (rc < 0) {
    std::fprintf(stderr, "test certificate: %s: %s\n", what, gnutls_strerror(rc));
    std::abort();
  }
}

struct CertParams {
  gnutls_pk_algorithm_t pk = GNUTLS_PK_EDDSA_ED25519;
  // Extended key usages in order; empty means the extension is left out.
  std::vector<const char*> ekus = {GNUTLS_KP_TLS_WWW_CLIENT, GNUTLS_KP_TLS_WWW_SERVER};
  time_t not_before = time(nullptr) - 86400;
  time_t not_after = time(nullptr) + 365 * 86400;
  // Sign with a separate authority and present [leaf, authority] as the chain.
  bool chain_of_two = false;
};

// A key and its certificate chain (leaf first), as GnuTLS objects and as PEM / DER.
struct TestCert {
  gnutls_x509_privkey_t key = nullptr;
  std::vector<gnutls_x509_crt_t> chain;
  std::string cert_pem;  // every certificate of the chain
  std::string key_pem;
  std::vector<std::vector<unsigned char>> der;

  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  TestCert(TestCert&& o) noexcept
      : key(o.key),
        chain(std::move(o.chain)),
        cert_pem(std::move(o.cert_pem)),
        key_pem(std::move(o.key_pem)),
        der(std::move(o.der)) {
    o.key = nullptr;
    o.chain.clear();
  }
  ~TestCert() {
    for (auto c : chain) gnutls_x509_crt_deinit(c);
    if (key) gnutls_x509_privkey_deinit(key);
  }

  // Credentials that present this chain, for a test peer's session; caller frees.
  gnutls_certificate_credentials_t Credentials() const {
    gnutls_certificate_credentials_t cred;
    Check(gnutls_certificate_allocate_credentials(&cred), "credentials");
    // Certificates handed over one by one, so that the library sends the chain as it is.
    auto* pcerts = new gnutls_pcert_st[chain.size()];
    for (size_t i = 0; i < chain.size(); ++i) {
      Check(gnutls_pcert_import_x509(&pcerts[i], chain[i], 0), "pcert");
    }
    gnutls_privkey_t signer;
    Check(gnutls_privkey_init(&signer), "privkey");
    Check(gnutls_privkey_import_x509(signer, key, GNUTLS_PRIVKEY_IMPORT_COPY), "privkey");
    Check(gnutls_certificate_set_key(cred, nullptr, 0, pcerts, static_cast<int>(chain.size()),
                                     signer),
          "set key");
    delete[] pcerts;
    return cred;
  }
};

inline gnutls_x509_privkey_t NewKey(gnutls_pk_algorithm_t pk) {
  gnutls_x509_privkey_t key;
  Check(gnutls_x509_privkey_init(&key), "key init");
  unsigned bits = pk == GNUTLS_PK_ECDSA ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)
                  : pk == GNUTLS_PK_RSA ? 2048
                                        : 0;
  Check(gnutls_x509_privkey_generate(key, pk, bits, 0), "key generate");
  return key;
}

inline gnutls_x509_crt_t NewCrt(gnutls_x509_privkey_t key, const CertParams& params, bool ca,
                                unsigned char serial) {
  gnutls_x509_crt_t crt;
  Check(gnutls_x509_crt_init(&crt), "crt init");
  Check(gnutls_x509_crt_set_version(crt, 3), "version");
  Check(gnutls_x509_crt_set_serial(crt, &serial, 1), "serial");
  Check(gnutls_x509_crt_set_activation_time(crt, params.not_before), "activation");
  Check(gnutls_x509_crt_set_expiration_time(crt, params.not_after), "expiration");
  Check(gnutls_x509_crt_set_key(crt, key), "set key");
  Check(gnutls_x509_crt_set_basic_constraints(crt, ca ? 1 : 0, -1), "constraints");
  // Digital signature too, so that the library lets a test peer sign its handshakes with it.
  Check(gnutls_x509_crt_set_key_usage(
            crt, GNUTLS_KEY_DIGITAL_SIGNATURE | (ca ? GNUTLS_KEY_KEY_CERT_SIGN : 0)),
        "key usage");
  for (const char* oid : params.ekus)
    Check(gnutls_x509_crt_set_key_purpose_oid(crt, oid, 0), "eku");
  return crt;
}

inline std::string Pem(gnutls_x509_crt_t crt) {
  gnutls_datum_t d;
  Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d), "export");
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

inline std::vector<unsigned char> Der(gnutls_x509_crt_t crt) {
  gnutls_datum_t d;
  Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "export");
  std::vector<unsigned char> v(d.data, d.data + d.size);
  gnutls_free(d.data);
  return v;
}

inline TestCert MakeCert(const CertParams& params = {}) {
  TestCert t;
  t.key = NewKey(params.pk);
  gnutls_x509_crt_t leaf = NewCrt(t.key, params, !params.chain_of_two, 1);
  t.chain.push_back(leaf);
  if (params.chain_of_two) {
    // leaf <- intermediate <- root; the root stays out of the chain, since the library would
    // not send a self-signed authority along.
    gnutls_x509_privkey_t mid_key = NewKey(GNUTLS_PK_EDDSA_ED25519);
    gnutls_x509_privkey_t root_key = NewKey(GNUTLS_PK_EDDSA_ED25519);
    gnutls_x509_crt_t mid = NewCrt(mid_key, params, true, 2);
    gnutls_x509_crt_t root = NewCrt(root_key, params, true, 3);
    Check(gnutls_x509_crt_set_dn(root, "CN=test root", nullptr), "root dn");
    Check(gnutls_x509_crt_set_dn(mid, "CN=test intermediate", nullptr), "mid dn");
    Check(gnutls_x509_crt_set_dn(leaf, "CN=test leaf", nullptr), "leaf dn");
    Check(gnutls_x509_crt_sign2(root, root, root_key, GNUTLS_DIG_SHA512, 0), "root sign");
    Check(gnutls_x509_crt_sign2(mid, root, root_key, GNUTLS_DIG_SHA512, 0), "mid sign");
    Check(gnutls_x509_crt_sign2(leaf, mid, mid_key, GNUTLS_DIG_SHA512, 0), "leaf sign");
    gnutls_x509_crt_deinit(root);
    gnutls_x509_privkey_deinit(root_key);
    gnutls_x509_privkey_deinit(mid_key);
    t.chain.push_back(mid);
  } else {
    gnutls_digest_algorithm_t dig =
        params.pk == GNUTLS_PK_EDDSA_ED25519 ? GNUTLS_DIG_SHA512 : GNUTLS_DIG_SHA256;
    Check(gnutls_x509_crt_sign2(leaf, leaf, t.key, dig, 0), "sign");
  }
  for (auto c : t.chain) {
    t.cert_pem += Pem(c);
    t.der.push_back(Der(c));
  }
  gnutls_datum_t d;
  Check(
      gnutls_x509_privkey_export2_pkcs8(t.key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d),
      "export key");
  t.key_pem.assign(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return t;
}

}  // namespace tandrel::testing
