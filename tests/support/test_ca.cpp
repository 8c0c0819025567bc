/*
 * Builds throwaway certificates in memory with OpenSSL. A self-signed root is created first and
 * keeps its key, then signs a leaf with a new key for each issue() call. Both go through
 * make_cert() for the common fields, add_ext() for the extensions and pem_of() for the text form,
 * and a failed check() ends the work with an exception.
 */
#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavrin::testing {

namespace {

// These deleters let unique_ptr release OpenSSL objects also when check() throws halfway.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Pkey make_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Takes the issuer as well as the certificate because some values are computed from them: "hash"
// from the subject's public key, "keyid" from the issuer's key identifier. The public key must
// therefore be set before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // Adds a copy at the end of the list, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the issuer name, the extensions and the signature to the caller.
Cert make_cert(EVP_PKEY* subject_key, const std::string& common_name) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear, the DER integer needs no leading zero byte, so the serial fits in 16
  // bytes: a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are seconds from now. Starting an hour back tolerates a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // Copies the text, since data points into memory that goes away with the BIO.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// Defined here to keep OpenSSL types out of the header. Copies of a TestCa share one instance.
struct TestCa::Keys {
  Pkey key;
  Cert cert;
};

TestCa TestCa::create(const std::string& common_name) {
  auto keys = std::make_shared<Keys>();
  keys->key = make_key();
  keys->cert = make_cert(keys->key.get(), common_name);
  X509* cert = keys->cert.get();
  // Issuer equal to subject makes this a self-signed root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, 0 on failure.
  check(X509_sign(cert, keys->key.get(), EVP_sha256()) > 0, "signing the CA");
  std::string pem = pem_of(cert);
  return TestCa(std::move(keys), std::move(pem));
}

ServerCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
  Pkey key = make_key();
  // The common name is the first DNS name, else the first address, else "server".
  const std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses.front()) : dns_names.front();
  Cert cert = make_cert(key.get(), cn);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_ext(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  // With both lists empty the extension is left out.
  if (!san.empty()) add_ext(cert.get(), keys_->cert.get(), NID_subject_alt_name, san.c_str());
  // Copies the subject key identifier that create() gave the CA, which lets a verifier match leaf
  // to issuer.
  add_ext(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing the server certificate");
  // Leaf first, then the CA: the order a TLS server's chain is loaded in.
  return ServerCertificate{pem_of(cert.get()) + certificate_pem_, pem_of(key.get())};
}

}  // namespace tavrin::testing
