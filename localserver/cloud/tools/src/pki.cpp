/*
 * Makes a P-256 certificate authority and a server certificate signed by it, and leaves three PEM
 * files: both certificates and the server's private key. The authority is made first, because the
 * server certificate takes its issuer name, key identifier and signature from it. Owning pointers
 * hold the OpenSSL objects, so a failed step, which check() turns into an exception, still frees
 * what was made. The authority's own key is not written out and is gone on return.
 */
#include "kovira/stand_in/pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kovira::stand_in {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificates: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key");
  return k;
}

// OpenSSL works some values out from the context: "hash" reads the public key of cert,
// "keyid:always" the key identifier of issuer, so both must be set before the call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "extension");
  // X509_add_ext() adds a copy, so ext still frees its own; -1 appends.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A null issuer makes a self-signed authority. Otherwise issuer and issuer_key go together:
// without issuer_key the certificate would be signed with its own key.
Cert new_cert(EVP_PKEY* key, const std::string& cn, long serial, X509* issuer,
              EVP_PKEY* issuer_key) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The self-signed case reuses the subject, so the CN has to be entered before this.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c.get();
  if (!issuer) {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_ext(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signed last, since the signature covers the fields and extensions set above. X509_sign()
  // returns the signature's length, hence the test for more than 0.
  check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return c;
}

// A certificate is public. The private key is its owner's alone whatever the umask:
// its file is made anew, and given mode 0600 before any byte is written to it.
std::FILE* open_pem(const std::string& path, bool secret) {
  if (!secret) return std::fopen(path.c_str(), "wbe");
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "wb") : nullptr;
  // On success the stream owns fd, and write_pem() closes it with fclose(); only a failure leaves
  // it to be closed here.
  if (!f) ::close(fd);
  return f;
}

// Writes the certificate if there is one, else the key without a passphrase; a null cert is also
// what makes open_pem() treat the file as secret.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = open_pem(path, cert == nullptr);
  check(f != nullptr, "file");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM");
}

}  // namespace

TestPki make_test_pki(const std::string& dir, const std::string& name) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), name + " CA", 1, nullptr, nullptr);
  Key key = new_key();
  Cert cert = new_cert(key.get(), "localhost", 2, ca.get(), ca_key.get());
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  write_pem(pki.ca_file, ca.get(), nullptr);
  write_pem(pki.cert_file, cert.get(), nullptr);
  write_pem(pki.key_file, nullptr, key.get());
  return pki;
}

}  // namespace kovira::stand_in
