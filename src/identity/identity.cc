// Loading, creating and storing the device identity, and deriving device ids from keys.
// Called on the main thread at start; DeviceIdFromPublicKey from any thread.
#include "identity/identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/log.h"

namespace tandrel::identity {

namespace {

// Frees GnuTLS objects at scope end.
template <class T, void (*Free)(T)>
struct Owned {
  // Zero-initialised, so the destructor frees nothing when the init call never set it.
  T v{};
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (v) Free(v);
  }
};

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  // Frees the buffer that a GnuTLS export call allocated into d.
  ~Datum() { gnutls_free(d.data); }
  std::string Str() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

// Standard base64 with "=" padding: each 3 input bytes make 4 characters; a 1-byte input gives two
// characters and "==", a 2-byte input three and "=".
std::string Base64(const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

gnutls_datum_t View(std::string_view s) {
  // gnutls_datum_t holds a non-const pointer, so constness is cast away; the datum only borrows s,
  // which must outlive it and must not be written through it.
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Fail(core::ErrnoError("open " + path, errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return core::Fail(core::Errorf("read {}: failed", path));
  return ss.str();
}

// Creates or truncates `path` (mode 0600 when created) and writes `data` to it.
core::Error WriteFile(const std::string& path, std::string_view data) {
  // The 0600 mode applies only when the file is created; an existing file keeps its mode and is
  // truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::ErrnoError("open " + path, errno);
  size_t done = 0;
  // write may write less than asked, so the loop resumes after the bytes already written; a call
  // interrupted by a signal is retried.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      core::Error e = core::ErrnoError("write " + path, errno);
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // A failed close is reported, since it can be the first sign that the data did not reach the
  // file.
  if (::close(fd) != 0) return core::ErrnoError("close " + path, errno);
  return {};
}

// The local time of `t` moved by whole days and years, as the calendar counts them.
time_t AddCalendar(time_t t, int years, int days) {
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_year += years;
  tm.tm_mday += days;
  // tm_isdst of -1 lets mktime decide daylight saving for the new date, and mktime normalises an
  // out-of-range day, so a day of 0 becomes the last day of the month before.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace

core::Error GnutlsError(int rc, std::string_view what) {
  return core::Errorf("{}: {}", what, gnutls_strerror(rc));
}

core::Result<core::DeviceId> DeviceIdFromPublicKey(gnutls_pubkey_t key) {
  static const core::Error& kNotEd25519 = core::Error::Fixed("public key is not ed25519");
  if (key == nullptr || gnutls_pubkey_get_pk_algorithm(key, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return core::Fail(kNotEd25519);
  }
  gnutls_ecc_curve_t curve;
  Datum x, y;
  int rc = gnutls_pubkey_export_ecc_raw2(key, &curve, &x.d, &y.d, 0);
  if (rc < 0) return core::Fail(GnutlsError(rc, "export public key"));
  // The id is the base64 of the 32-byte raw ed25519 key: 10 full triples and 2 bytes left give 11
  // groups, 44 characters ending in one "=".
  if (x.d.size != 32) return core::Fail(kNotEd25519);
  return core::NewDeviceId(Base64(x.d.data, x.d.size));
}

core::Result<core::DeviceId> DeviceIdFromCert(const CertDer& der) {
  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  int rc = gnutls_x509_crt_init(&crt.v);
  if (rc < 0) return core::Fail(GnutlsError(rc, "x509"));
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  rc = gnutls_x509_crt_import(crt.v, &d, GNUTLS_X509_FMT_DER);
  if (rc < 0) return core::Fail(GnutlsError(rc, "x509"));
  Owned<gnutls_pubkey_t, gnutls_pubkey_deinit> pub;
  rc = gnutls_pubkey_init(&pub.v);
  if (rc >= 0) rc = gnutls_pubkey_import_x509(pub.v, crt.v, 0);
  if (rc < 0) return core::Fail(GnutlsError(rc, "x509 public key"));
  // The certificate's key goes through the same check as a bare public key, so a non-ed25519
  // certificate fails with the same error.
  return DeviceIdFromPublicKey(pub.v);
}

core::Result<CertPem> GenerateCert() {
  Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> key;
  int rc = gnutls_x509_privkey_init(&key.v);
  // The error is reported for whichever of init and generate failed first; generate runs only
  // after init succeeded.
  if (rc >= 0) rc = gnutls_x509_privkey_generate(key.v, GNUTLS_PK_EDDSA_ED25519, 0, 0);
  if (rc < 0) return core::Fail(GnutlsError(rc, "generate key"));

  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  rc = gnutls_x509_crt_init(&crt.v);
  if (rc < 0) return core::Fail(GnutlsError(rc, "create certificate"));
  const unsigned char serial = 1;
  // Valid from a day back to a calendar year after that, in local time.
  time_t start = AddCalendar(time(nullptr), 0, -1);
  time_t end = AddCalendar(start, 1, 0);
  const struct {
    const char* what;
    int rc;
  } steps[] = {
      {"version", gnutls_x509_crt_set_version(crt.v, 3)},
      {"serial", gnutls_x509_crt_set_serial(crt.v, &serial, 1)},
      {"activation time", gnutls_x509_crt_set_activation_time(crt.v, start)},
      {"expiration time", gnutls_x509_crt_set_expiration_time(crt.v, end)},
      {"key", gnutls_x509_crt_set_key(crt.v, key.v)},
      {"key usage", gnutls_x509_crt_set_key_usage(crt.v, GNUTLS_KEY_KEY_CERT_SIGN)},
      {"basic constraints", gnutls_x509_crt_set_basic_constraints(crt.v, 1, -1)},
      {"client auth", gnutls_x509_crt_set_key_purpose_oid(crt.v, GNUTLS_KP_TLS_WWW_CLIENT, 0)},
      {"server auth", gnutls_x509_crt_set_key_purpose_oid(crt.v, GNUTLS_KP_TLS_WWW_SERVER, 0)},
      {"sign", gnutls_x509_crt_sign2(crt.v, crt.v, key.v, GNUTLS_DIG_SHA512, 0)},
  };
  for (const auto& s : steps) {
    if (s.rc < 0) return core::Fail(GnutlsError(s.rc, std::string("certificate ") + s.what));
  }
  Datum cert_pem, key_pem;
  rc = gnutls_x509_crt_export2(crt.v, GNUTLS_X509_FMT_PEM, &cert_pem.d);
  if (rc < 0) return core::Fail(GnutlsError(rc, "encode certificate"));
  // The key is written unencrypted, in PKCS #8 PEM.
  rc = gnutls_x509_privkey_export2_pkcs8(key.v, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                         &key_pem.d);
  if (rc < 0) return core::Fail(GnutlsError(rc, "encode key"));
  return CertPem{cert_pem.Str(), key_pem.Str()};
}

core::Result<DeviceIdentity> DeviceIdentity::FromPem(std::string_view cert_pem,
                                                     std::string_view key_pem) {
  gnutls_datum_t cert_d = View(cert_pem), key_d = View(key_pem);

  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  int rc = gnutls_x509_crt_list_import2(&list, &count, &cert_d, GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) return core::Fail(GnutlsError(rc, "certificate"));
  CertDer der;
  // Exactly one certificate is accepted; its DER form is taken before the list is freed, since
  // only the DER copy is kept.
  if (count == 1) {
    Datum d;
    rc = gnutls_x509_crt_export2(list[0], GNUTLS_X509_FMT_DER, &d.d);
    if (rc >= 0) der.assign(d.d.data, d.d.data + d.d.size);
  }
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
  gnutls_free(list);
  // The length check comes first, so a chain of another length reports that even when export would
  // have failed.
  if (count != 1) return core::Fail(core::Error::New("unexpected cert chain length"));
  if (rc < 0) return core::Fail(GnutlsError(rc, "certificate"));

  Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> key;
  rc = gnutls_x509_privkey_init(&key.v);
  if (rc >= 0) rc = gnutls_x509_privkey_import2(key.v, &key_d, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return core::Fail(GnutlsError(rc, "private key"));
  if (gnutls_x509_privkey_get_pk_algorithm(key.v) != GNUTLS_PK_EDDSA_ED25519) {
    return core::Fail(core::Error::New("private key is not ed25519"));
  }

  gnutls_certificate_credentials_t raw = nullptr;
  rc = gnutls_certificate_allocate_credentials(&raw);
  if (rc < 0) return core::Fail(GnutlsError(rc, "credentials"));
  DeviceIdentity me;
  me.cred_.reset(raw, gnutls_certificate_free_credentials);
  // Our certificate allows certificate signing only, yet signs our handshakes. The library
  // refuses such a key for TLS 1.3 unless its own view of the key usage says otherwise; the
  // certificate we send is unchanged.
  gnutls_pcert_st pcert{};
  gnutls_datum_t der_d{der.data(), static_cast<unsigned>(der.size())};
  rc = gnutls_pcert_import_x509_raw(&pcert, &der_d, GNUTLS_X509_FMT_DER, 0);
  if (rc < 0) return core::Fail(GnutlsError(rc, "certificate"));
  // The usage is set on the library's parsed copy only; the DER bytes in der, which are what is
  // sent, keep certificate signing alone.
  gnutls_pubkey_set_key_usage(pcert.pubkey,
                              GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
  gnutls_privkey_t signer = nullptr;
  rc = gnutls_privkey_init(&signer);
  // The key is copied into the signer, so key can still be used below and is freed at scope end on
  // its own.
  if (rc >= 0) rc = gnutls_privkey_import_x509(signer, key.v, GNUTLS_PRIVKEY_IMPORT_COPY);
  // On success the credentials own both the certificate and the key.
  if (rc >= 0) rc = gnutls_certificate_set_key(raw, nullptr, 0, &pcert, 1, signer);
  if (rc < 0) {
    // Nothing was handed to the credentials on failure, so the certificate and the signer are
    // freed here.
    gnutls_pcert_deinit(&pcert);
    if (signer) gnutls_privkey_deinit(signer);
    return core::Fail(GnutlsError(rc, "key pair"));
  }

  Owned<gnutls_pubkey_t, gnutls_pubkey_deinit> pub;
  rc = gnutls_pubkey_init(&pub.v);
  Owned<gnutls_privkey_t, gnutls_privkey_deinit> priv;
  if (rc >= 0) rc = gnutls_privkey_init(&priv.v);
  if (rc >= 0) rc = gnutls_privkey_import_x509(priv.v, key.v, 0);
  // The public key is derived from the private one, so the id below is that of the key actually
  // held.
  if (rc >= 0) rc = gnutls_pubkey_import_privkey(pub.v, priv.v, 0, 0);
  auto id = rc >= 0 ? DeviceIdFromPublicKey(pub.v) : core::Result<core::DeviceId>();
  // A valid ed25519 private key whose public half cannot be derived ends the process rather than
  // returning an error.
  if (rc < 0 || !id) core::Fatal("public key of private ed25519 could not be extracted");
  auto cert_id = DeviceIdFromCert(der);
  // The certificate's own key must give the same id as the private key, so a certificate and key
  // from different pairs are refused.
  if (!cert_id || *cert_id != *id) {
    return core::Fail(core::Error::New("private key does not match public key"));
  }
  me.id_ = std::move(*id);
  me.cert_der_ = std::move(der);
  return me;
}

core::Result<DeviceIdentity> LoadIdentity(const std::string& base_path) {
  auto cert = ReadFile(base_path + ".cert");
  if (!cert) return core::Fail(cert.error());
  auto key = ReadFile(base_path + ".key");
  if (!key) return core::Fail(key.error());
  return DeviceIdentity::FromPem(*cert, *key);
}

core::Result<DeviceIdentity> NewPermanentIdentity(const std::string& base_path) {
  auto pem = GenerateCert();
  if (!pem) return core::Fail(pem.error());
  // The certificate is written before the key; if writing the key fails, a new certificate is left
  // on disk without its key.
  if (auto e = WriteFile(base_path + ".cert", pem->cert)) return core::Fail(e);
  if (auto e = WriteFile(base_path + ".key", pem->key)) return core::Fail(e);
  // The identity is built from the PEM just generated, not read back from the files.
  return DeviceIdentity::FromPem(pem->cert, pem->key);
}

core::Result<DeviceIdentity> LoadOrNewIdentity(const std::string& config_dir, bool* created) {
  std::string base = config_dir + "/id";
  if (created) *created = false;
  auto loaded = LoadIdentity(base);
  // Any failure moves the files aside, whether they are missing, unreadable or invalid; a missing
  // file is skipped by the access check below.
  if (loaded) return loaded;
  // Files that exist but do not load are moved aside, never overwritten: they may be all that
  // is left of this device's id, which the journal and the peers still know.
  std::string suffix = fmt::format(".bad-{}", ::time(nullptr));
  for (const char* ext : {".cert", ".key"}) {
    std::string path = base + ext;
    if (::access(path.c_str(), F_OK) != 0) continue;
    std::string aside = path + suffix;
    // When the aside name is taken, ".1", ".2" and so on are tried until one is free, so nothing
    // moved aside earlier is overwritten.
    for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n) {
      aside = fmt::format("{}{}.{}", path, suffix, n);
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return core::Fail(core::ErrnoError("rename " + path, errno));
    }
    core::Logf("SERIOUS: identity {} does not load ({}); moved to {}, a new identity follows", path,
               loaded.error(), aside);
  }
  // Set only once the old files are out of the way; it stays true even when creating the new
  // identity then fails.
  if (created) *created = true;
  return NewPermanentIdentity(base);
}

}  // namespace tandrel::identity
