// OpenSSL (libssl and libcrypto), loaded on its first call (a TLS or DTLS connection, a digest, a
// signature check, random bytes) instead of with the program: a route that never calls it no longer
// carries the libraries' resident pages and relocations. The program links the headers only: each
// entry point called is defined here and forwards to the library's own, all of one library's
// resolved together on its first call.

#include "lib/lazy_library.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>

namespace {

namespace lazy_ssl {

// The list holds exported functions, not header macros: SSL_CTX_set_min_proto_version and
// SSL_set_tlsext_host_name, for instance, expand to SSL_CTX_ctrl and SSL_ctrl. A further entry
// needs both a line here and a forwarding definition below with the header's exact signature.
#define TAVRIN_SSL_ENTRIES(X)               \
  X(DTLS_method)                            \
  X(SSL_CTX_check_private_key)              \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_get_cert_store)                 \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data)                    \
  X(SSL_CTX_get_verify_callback)            \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_set_alpn_protos)                \
  X(SSL_CTX_set_cipher_list)                \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths)       \
  X(SSL_CTX_set_ex_data)                    \
  X(SSL_CTX_set_options)                    \
  X(SSL_CTX_set_verify)                     \
  X(SSL_CTX_use_PrivateKey)                 \
  X(SSL_CTX_use_certificate)                \
  X(SSL_accept)                             \
  X(SSL_connect)                            \
  X(SSL_ctrl)                               \
  X(SSL_do_handshake)                       \
  X(SSL_free)                               \
  X(SSL_get0_param)                         \
  X(SSL_get1_peer_certificate)              \
  X(SSL_get_error)                          \
  X(SSL_get_ex_data)                        \
  X(SSL_get_shutdown)                       \
  X(SSL_get_verify_result)                  \
  X(SSL_new)                                \
  X(SSL_read)                               \
  X(SSL_set1_host)                          \
  X(SSL_set_accept_state)                   \
  X(SSL_set_bio)                            \
  X(SSL_set_connect_state)                  \
  X(SSL_set_ex_data)                        \
  X(SSL_set_hostflags)                      \
  X(SSL_shutdown)                           \
  X(SSL_write)                              \
  X(TLS_client_method)                      \
  X(TLS_method)                             \
  X(TLS_server_method)

// The soname carries the ABI number, which has to agree with the headers:
// SSL_get1_peer_certificate, for one, does not exist before the 3 series.
constexpr const char* SSL_LIBRARY = "libssl.so.3";

// Gives this namespace its own entries(). Keeping it apart from the libcrypto table below is what
// lets a digest load libcrypto without bringing in libssl.
TAVRIN_LAZY_LIBRARY(TAVRIN_SSL_ENTRIES, SSL_LIBRARY)

}  // namespace lazy_ssl

namespace lazy_crypto {

// EVP_PKEY_Q_keygen is the one variadic function in this list, so its definition stands last and
// picks its arguments by key type; the others pass theirs straight on.
#define TAVRIN_CRYPTO_ENTRIES(X)      \
  X(BIO_ctrl)                         \
  X(BIO_ctrl_pending)                 \
  X(BIO_free)                         \
  X(BIO_new)                          \
  X(BIO_new_bio_pair)                 \
  X(BIO_new_mem_buf)                  \
  X(BIO_read)                         \
  X(BIO_s_mem)                        \
  X(BIO_write)                        \
  X(BN_bin2bn)                        \
  X(BN_free)                          \
  X(BN_to_ASN1_INTEGER)               \
  X(CRYPTO_memcmp)                    \
  X(ERR_clear_error)                  \
  X(ERR_error_string_n)               \
  X(ERR_get_error)                    \
  X(ERR_lib_error_string)             \
  X(ERR_reason_error_string)          \
  X(EVP_DecodeBlock)                  \
  X(EVP_Digest)                       \
  X(EVP_DigestFinal_ex)               \
  X(EVP_DigestInit_ex)                \
  X(EVP_DigestUpdate)                 \
  X(EVP_DigestVerify)                 \
  X(EVP_DigestVerifyInit)             \
  X(EVP_EncodeBlock)                  \
  X(EVP_MAC_CTX_free)                 \
  X(EVP_MAC_CTX_new)                  \
  X(EVP_MAC_fetch)                    \
  X(EVP_MAC_final)                    \
  X(EVP_MAC_init)                     \
  X(EVP_MAC_update)                   \
  X(EVP_MD_CTX_free)                  \
  X(EVP_MD_CTX_new)                   \
  X(EVP_PKEY_Q_keygen)                \
  X(EVP_PKEY_free)                    \
  X(EVP_PKEY_new_raw_public_key)      \
  X(EVP_blake2b512)                   \
  X(EVP_md5)                          \
  X(EVP_sha256)                       \
  X(EVP_sha3_512)                     \
  X(OPENSSL_cleanse)                  \
  X(OSSL_PARAM_construct_utf8_string) \
  X(PEM_read_bio_X509)                \
  X(RAND_bytes)                       \
  X(SHA256)                           \
  X(X509_NAME_add_entry_by_txt)       \
  X(X509_STORE_add_cert)              \
  X(X509_VERIFY_PARAM_set1_ip_asc)    \
  X(X509_digest)                      \
  X(X509_free)                        \
  X(X509_get_serialNumber)            \
  X(X509_get_subject_name)            \
  X(X509_getm_notAfter)               \
  X(X509_getm_notBefore)              \
  X(X509_gmtime_adj)                  \
  X(X509_new)                         \
  X(X509_set_issuer_name)             \
  X(X509_set_pubkey)                  \
  X(X509_set_version)                 \
  X(X509_sign)                        \
  X(X509_verify_cert_error_string)

// libssl.so.3 depends on this same soname, so the loader gives both tables one copy of libcrypto.
// That is why a certificate made through these wrappers can be handed to an SSL_CTX, and why both
// libraries share one error queue.
constexpr const char* CRYPTO_LIBRARY = "libcrypto.so.3";

TAVRIN_LAZY_LIBRARY(TAVRIN_CRYPTO_ENTRIES, CRYPTO_LIBRARY)

}  // namespace lazy_crypto

}  // namespace

extern "C" {

// The call goes to the table's member of the same name, not back to this function, so it does not
// recurse. Results are returned unchanged here and below, which leaves OpenSSL's own success and
// ownership rules in force for callers.
const SSL_METHOD* DTLS_method() { return lazy_ssl::entries().DTLS_method(); }
// Compares the loaded key with the loaded certificate, so it has to follow both
// SSL_CTX_use_PrivateKey and SSL_CTX_use_certificate.
int SSL_CTX_check_private_key(const SSL_CTX* a) { return lazy_ssl::entries().SSL_CTX_check_private_key(a); }
long int SSL_CTX_ctrl(SSL_CTX* a, int b, long int c, void* d) { return lazy_ssl::entries().SSL_CTX_ctrl(a, b, c, d); }
// Drops one reference; an SSL made from the context holds another and keeps it alive. Freeing null
// does nothing in OpenSSL, but the call still goes through entries() and so loads the library.
void SSL_CTX_free(SSL_CTX* a) { lazy_ssl::entries().SSL_CTX_free(a); }
// The store stays the context's property and must not be freed by the caller.
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* a) { return lazy_ssl::entries().SSL_CTX_get_cert_store(a); }
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* a) {
  return lazy_ssl::entries().SSL_CTX_get_default_passwd_cb_userdata(a);
}
void* SSL_CTX_get_ex_data(const SSL_CTX* a, int b) { return lazy_ssl::entries().SSL_CTX_get_ex_data(a, b); }
SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* a) {
  return lazy_ssl::entries().SSL_CTX_get_verify_callback(a);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* a) { return lazy_ssl::entries().SSL_CTX_new(a); }
// The protocols are length-prefixed names, not a C string: "h2" is the three bytes 2, 'h', '2'.
// Success is 0 here, while SSL_CTX_set_cipher_list below answers 1.
int SSL_CTX_set_alpn_protos(SSL_CTX* a, const unsigned char* b, unsigned int c) {
  return lazy_ssl::entries().SSL_CTX_set_alpn_protos(a, b, c);
}
int SSL_CTX_set_cipher_list(SSL_CTX* a, const char* b) { return lazy_ssl::entries().SSL_CTX_set_cipher_list(a, b); }
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* a, void* b) {
  lazy_ssl::entries().SSL_CTX_set_default_passwd_cb_userdata(a, b);
}
// A missing default location still counts as success, so a result of 1 does not prove that a root
// certificate was found.
int SSL_CTX_set_default_verify_paths(SSL_CTX* a) { return lazy_ssl::entries().SSL_CTX_set_default_verify_paths(a); }
int SSL_CTX_set_ex_data(SSL_CTX* a, int b, void* c) { return lazy_ssl::entries().SSL_CTX_set_ex_data(a, b, c); }
// The bits are added to those already set and the whole new mask is returned; passing 0 clears
// nothing.
uint64_t SSL_CTX_set_options(SSL_CTX* a, uint64_t b) { return lazy_ssl::entries().SSL_CTX_set_options(a, b); }
void SSL_CTX_set_verify(SSL_CTX* a, int b, SSL_verify_cb c) { lazy_ssl::entries().SSL_CTX_set_verify(a, b, c); }
// Takes its own reference to the key, so the caller still owes its EVP_PKEY_free. The certificate
// setter below treats the X509 the same way.
int SSL_CTX_use_PrivateKey(SSL_CTX* a, EVP_PKEY* b) { return lazy_ssl::entries().SSL_CTX_use_PrivateKey(a, b); }
int SSL_CTX_use_certificate(SSL_CTX* a, X509* b) { return lazy_ssl::entries().SSL_CTX_use_certificate(a, b); }
int SSL_accept(SSL* a) { return lazy_ssl::entries().SSL_accept(a); }
int SSL_connect(SSL* a) { return lazy_ssl::entries().SSL_connect(a); }
long int SSL_ctrl(SSL* a, int b, long int c, void* d) { return lazy_ssl::entries().SSL_ctrl(a, b, c, d); }
// The role must be chosen beforehand with SSL_set_accept_state or SSL_set_connect_state;
// SSL_accept and SSL_connect choose it themselves.
int SSL_do_handshake(SSL* a) { return lazy_ssl::entries().SSL_do_handshake(a); }
void SSL_free(SSL* a) { lazy_ssl::entries().SSL_free(a); }
// Borrowed from the SSL, not to be freed. Through it X509_VERIFY_PARAM_set1_ip_asc sets an
// expected IP address, where SSL_set1_host sets an expected host name.
X509_VERIFY_PARAM* SSL_get0_param(SSL* a) { return lazy_ssl::entries().SSL_get0_param(a); }
// Adds a reference that the caller must release with X509_free; null means the peer presented no
// certificate.
X509* SSL_get1_peer_certificate(const SSL* a) { return lazy_ssl::entries().SSL_get1_peer_certificate(a); }
// b must be the result of the call just made on the same SSL and thread. The thread's error queue
// is consulted too, so an old error left there can distort the answer; ERR_clear_error before the
// I/O call prevents that.
int SSL_get_error(const SSL* a, int b) { return lazy_ssl::entries().SSL_get_error(a, b); }
void* SSL_get_ex_data(const SSL* a, int b) { return lazy_ssl::entries().SSL_get_ex_data(a, b); }
int SSL_get_shutdown(const SSL* a) { return lazy_ssl::entries().SSL_get_shutdown(a); }
// X509_V_OK is also the answer when the peer sent no certificate, so it means something only
// together with a non-null SSL_get1_peer_certificate.
long int SSL_get_verify_result(const SSL* a) { return lazy_ssl::entries().SSL_get_verify_result(a); }
SSL* SSL_new(SSL_CTX* a) { return lazy_ssl::entries().SSL_new(a); }
int SSL_read(SSL* a, void* b, int c) { return lazy_ssl::entries().SSL_read(a, b, c); }
int SSL_set1_host(SSL* a, const char* b) { return lazy_ssl::entries().SSL_set1_host(a, b); }
void SSL_set_accept_state(SSL* a) { lazy_ssl::entries().SSL_set_accept_state(a); }
// Ownership of both BIOs passes to the SSL, and SSL_free releases them; the caller must not free
// them as well.
void SSL_set_bio(SSL* a, BIO* b, BIO* c) { lazy_ssl::entries().SSL_set_bio(a, b, c); }
void SSL_set_connect_state(SSL* a) { lazy_ssl::entries().SSL_set_connect_state(a); }
int SSL_set_ex_data(SSL* a, int b, void* c) { return lazy_ssl::entries().SSL_set_ex_data(a, b, c); }
void SSL_set_hostflags(SSL* a, unsigned int b) { lazy_ssl::entries().SSL_set_hostflags(a, b); }
// A result of 0 is not a failure: this side's close_notify is sent but the peer's has not arrived
// yet.
int SSL_shutdown(SSL* a) { return lazy_ssl::entries().SSL_shutdown(a); }
// After a want-read or want-write result the write must be repeated with the same data and length,
// unless the SSL mode was set to allow otherwise.
int SSL_write(SSL* a, const void* b, int c) { return lazy_ssl::entries().SSL_write(a, b, c); }
const SSL_METHOD* TLS_client_method() { return lazy_ssl::entries().TLS_client_method(); }
const SSL_METHOD* TLS_method() { return lazy_ssl::entries().TLS_method(); }
const SSL_METHOD* TLS_server_method() { return lazy_ssl::entries().TLS_server_method(); }

long int BIO_ctrl(BIO* a, int b, long int c, void* d) { return lazy_crypto::entries().BIO_ctrl(a, b, c, d); }
size_t BIO_ctrl_pending(BIO* a) { return lazy_crypto::entries().BIO_ctrl_pending(a); }
int BIO_free(BIO* a) { return lazy_crypto::entries().BIO_free(a); }
BIO* BIO_new(const BIO_METHOD* a) { return lazy_crypto::entries().BIO_new(a); }
// Creates two joined BIOs: what is written to one is read from the other, so TLS can run without a
// socket. A size of 0 selects the default buffer size.
int BIO_new_bio_pair(BIO** a, size_t b, BIO** c, size_t d) {
  return lazy_crypto::entries().BIO_new_bio_pair(a, b, c, d);
}
// The bytes are not copied, so a must outlive the BIO. A length of -1 takes a as a NUL-terminated
// string.
BIO* BIO_new_mem_buf(const void* a, int b) { return lazy_crypto::entries().BIO_new_mem_buf(a, b); }
int BIO_read(BIO* a, void* b, int c) { return lazy_crypto::entries().BIO_read(a, b, c); }
const BIO_METHOD* BIO_s_mem() { return lazy_crypto::entries().BIO_s_mem(); }
int BIO_write(BIO* a, const void* b, int c) { return lazy_crypto::entries().BIO_write(a, b, c); }
// Reads b bytes, most significant first: 01 00 gives 256. With a null c a new number is returned,
// which the caller frees with BN_free.
BIGNUM* BN_bin2bn(const unsigned char* a, int b, BIGNUM* c) { return lazy_crypto::entries().BN_bin2bn(a, b, c); }
void BN_free(BIGNUM* a) { lazy_crypto::entries().BN_free(a); }
ASN1_INTEGER* BN_to_ASN1_INTEGER(const BIGNUM* a, ASN1_INTEGER* b) {
  return lazy_crypto::entries().BN_to_ASN1_INTEGER(a, b);
}
// The running time does not depend on where the bytes differ, which memcmp does not promise. A
// nonzero result says only "different" and gives no order.
int CRYPTO_memcmp(const void* a, const void* b, size_t c) { return lazy_crypto::entries().CRYPTO_memcmp(a, b, c); }
void ERR_clear_error() { lazy_crypto::entries().ERR_clear_error(); }
void ERR_error_string_n(long unsigned int a, char* b, size_t c) { lazy_crypto::entries().ERR_error_string_n(a, b, c); }
// Removes the oldest entry from the calling thread's queue, so repeated calls walk through the
// errors until 0 says that none is left.
long unsigned int ERR_get_error() { return lazy_crypto::entries().ERR_get_error(); }
const char* ERR_lib_error_string(long unsigned int a) { return lazy_crypto::entries().ERR_lib_error_string(a); }
const char* ERR_reason_error_string(long unsigned int a) { return lazy_crypto::entries().ERR_reason_error_string(a); }
// The result counts padding as data: "YQ==" returns 3 although only one byte is real, so the
// caller subtracts one for each "=".
int EVP_DecodeBlock(unsigned char* a, const unsigned char* b, int c) {
  return lazy_crypto::entries().EVP_DecodeBlock(a, b, c);
}
int EVP_Digest(const void* a, size_t b, unsigned char* c, unsigned int* d, const EVP_MD* e, ENGINE* f) {
  return lazy_crypto::entries().EVP_Digest(a, b, c, d, e, f);
}
// Ends the computation; the context needs another EVP_DigestInit_ex before it takes more data.
int EVP_DigestFinal_ex(EVP_MD_CTX* a, unsigned char* b, unsigned int* c) {
  return lazy_crypto::entries().EVP_DigestFinal_ex(a, b, c);
}
int EVP_DigestInit_ex(EVP_MD_CTX* a, const EVP_MD* b, ENGINE* c) {
  return lazy_crypto::entries().EVP_DigestInit_ex(a, b, c);
}
int EVP_DigestUpdate(EVP_MD_CTX* a, const void* b, size_t c) {
  return lazy_crypto::entries().EVP_DigestUpdate(a, b, c);
}
// Only 1 means a valid signature; 0 is a mismatch and a negative value another error, so callers
// must compare with 1. Ed25519 needs this one-shot form, with a null digest given to
// EVP_DigestVerifyInit.
int EVP_DigestVerify(EVP_MD_CTX* a, const unsigned char* b, size_t c, const unsigned char* d, size_t e) {
  return lazy_crypto::entries().EVP_DigestVerify(a, b, c, d, e);
}
int EVP_DigestVerifyInit(EVP_MD_CTX* a, EVP_PKEY_CTX** b, const EVP_MD* c, ENGINE* d, EVP_PKEY* e) {
  return lazy_crypto::entries().EVP_DigestVerifyInit(a, b, c, d, e);
}
// Writes four characters for each three bytes or part of three, then a NUL that the result leaves
// out: 32 bytes return 44 and need room for 45.
int EVP_EncodeBlock(unsigned char* a, const unsigned char* b, int c) {
  return lazy_crypto::entries().EVP_EncodeBlock(a, b, c);
}
void EVP_MAC_CTX_free(EVP_MAC_CTX* a) { lazy_crypto::entries().EVP_MAC_CTX_free(a); }
EVP_MAC_CTX* EVP_MAC_CTX_new(EVP_MAC* a) { return lazy_crypto::entries().EVP_MAC_CTX_new(a); }
// A MAC runs in this order: fetch, EVP_MAC_CTX_new, EVP_MAC_init with the key, EVP_MAC_update as
// often as needed, EVP_MAC_final.
EVP_MAC* EVP_MAC_fetch(OSSL_LIB_CTX* a, const char* b, const char* c) {
  return lazy_crypto::entries().EVP_MAC_fetch(a, b, c);
}
// d is the room in b, and c receives the length written; a null b asks for the length alone.
int EVP_MAC_final(EVP_MAC_CTX* a, unsigned char* b, size_t* c, size_t d) {
  return lazy_crypto::entries().EVP_MAC_final(a, b, c, d);
}
int EVP_MAC_init(EVP_MAC_CTX* a, const unsigned char* b, size_t c, const OSSL_PARAM* d) {
  return lazy_crypto::entries().EVP_MAC_init(a, b, c, d);
}
int EVP_MAC_update(EVP_MAC_CTX* a, const unsigned char* b, size_t c) {
  return lazy_crypto::entries().EVP_MAC_update(a, b, c);
}
void EVP_MD_CTX_free(EVP_MD_CTX* a) { lazy_crypto::entries().EVP_MD_CTX_free(a); }
EVP_MD_CTX* EVP_MD_CTX_new() { return lazy_crypto::entries().EVP_MD_CTX_new(); }
void EVP_PKEY_free(EVP_PKEY* a) { lazy_crypto::entries().EVP_PKEY_free(a); }
// Works only for key types that have a raw form, such as Ed25519 and X25519; RSA and EC keys have
// none here.
EVP_PKEY* EVP_PKEY_new_raw_public_key(int a, ENGINE* b, const unsigned char* c, size_t d) {
  return lazy_crypto::entries().EVP_PKEY_new_raw_public_key(a, b, c, d);
}
const EVP_MD* EVP_blake2b512() { return lazy_crypto::entries().EVP_blake2b512(); }
const EVP_MD* EVP_md5() { return lazy_crypto::entries().EVP_md5(); }
const EVP_MD* EVP_sha256() { return lazy_crypto::entries().EVP_sha256(); }
const EVP_MD* EVP_sha3_512() { return lazy_crypto::entries().EVP_sha3_512(); }
// Erases memory in a way the compiler may not drop, as it may a memset on a buffer that is not
// read again.
void OPENSSL_cleanse(void* a, size_t b) { lazy_crypto::entries().OPENSSL_cleanse(a, b); }
// The returned parameter points at a and b instead of copying them, so both must stay alive until
// it has been used. A length of 0 means the length of the string in b.
OSSL_PARAM OSSL_PARAM_construct_utf8_string(const char* a, char* b, size_t c) {
  return lazy_crypto::entries().OSSL_PARAM_construct_utf8_string(a, b, c);
}
// Reads one certificate per call, so a bundle takes repeated calls until null. The null at its end
// also leaves an entry in the error queue.
X509* PEM_read_bio_X509(BIO* a, X509** b, pem_password_cb(*c), void* d) {
  return lazy_crypto::entries().PEM_read_bio_X509(a, b, c, d);
}
int RAND_bytes(unsigned char* a, int b) { return lazy_crypto::entries().RAND_bytes(a, b); }
// With a null c the digest lands in a static buffer that every such caller shares, so threads must
// pass their own.
unsigned char* SHA256(const unsigned char* a, size_t b, unsigned char* c) {
  return lazy_crypto::entries().SHA256(a, b, c);
}
// A length e of -1 measures d as a NUL-terminated string, and a position f of -1 appends the
// entry.
int X509_NAME_add_entry_by_txt(X509_NAME* a, const char* b, int c, const unsigned char* d, int e, int f, int g) {
  return lazy_crypto::entries().X509_NAME_add_entry_by_txt(a, b, c, d, e, f, g);
}
int X509_STORE_add_cert(X509_STORE* a, X509* b) { return lazy_crypto::entries().X509_STORE_add_cert(a, b); }
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* a, const char* b) {
  return lazy_crypto::entries().X509_VERIFY_PARAM_set1_ip_asc(a, b);
}
int X509_digest(const X509* a, const EVP_MD* b, unsigned char* c, unsigned int* d) {
  return lazy_crypto::entries().X509_digest(a, b, c, d);
}
void X509_free(X509* a) { lazy_crypto::entries().X509_free(a); }
// Points into the certificate, so the serial number can be set in place by passing it as b to
// BN_to_ASN1_INTEGER.
ASN1_INTEGER* X509_get_serialNumber(X509* a) { return lazy_crypto::entries().X509_get_serialNumber(a); }
// Also points into the certificate. For a self-signed one the entries are added to this name,
// which then goes to X509_set_issuer_name, where it is copied.
X509_NAME* X509_get_subject_name(const X509* a) { return lazy_crypto::entries().X509_get_subject_name(a); }
ASN1_TIME* X509_getm_notAfter(const X509* a) { return lazy_crypto::entries().X509_getm_notAfter(a); }
ASN1_TIME* X509_getm_notBefore(const X509* a) { return lazy_crypto::entries().X509_getm_notBefore(a); }
// Sets a to the current time plus b seconds: 0 is now, 86400 a day from now.
ASN1_TIME* X509_gmtime_adj(ASN1_TIME* a, long int b) { return lazy_crypto::entries().X509_gmtime_adj(a, b); }
X509* X509_new() { return lazy_crypto::entries().X509_new(); }
int X509_set_issuer_name(X509* a, const X509_NAME* b) { return lazy_crypto::entries().X509_set_issuer_name(a, b); }
int X509_set_pubkey(X509* a, EVP_PKEY* b) { return lazy_crypto::entries().X509_set_pubkey(a, b); }
// The number is stored counting from zero, so 2 stands for X.509 version 3.
int X509_set_version(X509* a, long int b) { return lazy_crypto::entries().X509_set_version(a, b); }
// Has to come after the other setters, because the signature covers the fields as they stand.
// Success returns the signature's size, not 1, and failure returns 0.
int X509_sign(X509* a, EVP_PKEY* b, const EVP_MD* c) { return lazy_crypto::entries().X509_sign(a, b, c); }
const char* X509_verify_cert_error_string(long int a) {
  return lazy_crypto::entries().X509_verify_cert_error_string(a);
}

// The key types' own arguments, as OpenSSL's EVP_PKEY_Q_keygen reads them: a curve name for "EC",
// a size in bits for "RSA", none for the others ("X25519", "ED25519", ...).
EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* context, const char* properties, const char* type, ...) {
  // C cannot pass a "..." on to another variadic function, so the extra argument is read here and
  // given again as an ordinary one.
  const auto& crypto = lazy_crypto::entries();
  va_list args;
  va_start(args, type);
  EVP_PKEY* key = nullptr;
  // The comparison is case-sensitive, so callers must spell "EC" and "RSA" exactly for their
  // argument to be read.
  if (std::strcmp(type, "EC") == 0) {
    key = crypto.EVP_PKEY_Q_keygen(context, properties, type, va_arg(args, const char*));
  } else if (std::strcmp(type, "RSA") == 0) {
    // The caller must have passed a std::size_t: reading a plain int such as 2048 under this type
    // is undefined. The EVP_RSA_gen macro casts for that reason.
    key = crypto.EVP_PKEY_Q_keygen(context, properties, type, va_arg(args, std::size_t));
  } else {
    // Nothing is read here, since va_arg without a matching argument is undefined.
    key = crypto.EVP_PKEY_Q_keygen(context, properties, type);
  }
  va_end(args);
  return key;
}

}  // extern "C"
