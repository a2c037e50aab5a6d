/*
 * Builds throwaway X.509 credentials in memory with OpenSSL and hands them back as PEM text. A
 * self-signed CA comes first; its PEM pair is then parsed again to sign server certificates, so a
 * client that trusts the CA certificate can verify them. Both paths fill a bare certificate, set
 * the issuer, add extensions and sign last, because the signature covers all the earlier fields.
 * Checked OpenSSL failures surface as std::runtime_error, and owning pointers release the handles
 * on that path too.
 */
#include "support/fake_backend/test_certs.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvaranix::testing {
namespace {

// One deleter with an overload per OpenSSL type, so Owned<T> picks the matching free function at
// compile time.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Copies the bytes out, since the pointer obtained here belongs to the BIO and dies with it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // The null cipher leaves the key unencrypted, which lets read_key load it without a
    // passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key");
    return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "cert");
    return bio_text(bio.get());
}

// For a self-signed certificate, pass the same object as cert and issuer. X509_add_ext stores a
// copy, so ext is still freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Owned<X509> new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    Owned<X509> cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from one hour ago, tolerating small clock differences, until one day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    // Takes its own reference; the caller still owns key.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    return cert;
}

Owned<EVP_PKEY> read_key(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

Owned<X509> read_cert(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "read cert");
    return cert;
}

// The first call gives 1001, the next 1002, so certificates from one issuer don't share a serial
// within a process.
long next_serial() {
    static long serial = 1000;
    return ++serial;
}

}  // namespace

TestKeyPair make_test_ca(const std::string& common_name) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "CA key");
    auto cert = new_cert(key.get(), common_name, next_serial());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key, which new_cert has already set.
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
    return {cert_pem(cert.get()), key_pem(key.get())};
}

TestKeyPair make_test_server_cert(const TestKeyPair& ca, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses) {
    auto ca_key = read_key(ca.key_pem);
    auto ca_cert = read_cert(ca.cert_pem);
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "server key");
    auto cert = new_cert(key.get(), dns_names.empty() ? std::string("test server") : dns_names.front(), next_serial());
    // Chain building matches this name against the CA's subject, so it is copied from the parsed
    // certificate.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the CA's key, not the server's own. X509_sign returns the signature size, hence
    // the test for a positive value.
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");
    return {cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace tolvaranix::testing
