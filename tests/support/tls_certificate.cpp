/*
 * Builds a self-signed X.509 certificate with OpenSSL and writes it and its private key as PEM
 * files. A fresh EC P-256 or RSA 2048 key is made first. The certificate then gets a random
 * positive serial, a validity window, a subject that is also its issuer, CA and server extensions
 * and a SHA-256 signature, in that order, because the signature must cover every field set before
 * it. OpenSSL objects live in unique_ptr aliases whose deleter calls the matching free function,
 * so an exception thrown by check releases whatever was built so far.
 */
#include "support/tls_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zelvora::test {

namespace {

// Turns a free function given as a template value into an empty deleter type, so each OpenSSL type
// gets its own unique_ptr alias.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Every OpenSSL status goes through here; a failing test shows the fixed prefix followed by the
// step name.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("certificate generation failed: ") + what);
    }
}

// EVP_PKEY_Q_keygen takes its key parameter through a variadic list: a curve name for EC and a
// size_t bit count for RSA, which is why 2048 is cast.
PkeyPtr make_key(TlsKeyType type) {
    EVP_PKEY* key = type == TlsKeyType::Ec
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    check(key != nullptr, "key");
    return PkeyPtr(key);
}

// The certificate is both issuer and subject in the context, and "hash" for the subject key
// identifier reads its public key, so X509_set_pubkey must run before these calls; a failure
// reports the value text as the step.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, value);
    check(X509_add_ext(cert, ext.get(), -1) == 1, value);
}

// `write` is any callable that takes the BIO and returns OpenSSL's 1 on success; the BIO is freed
// on return, which closes the file.
void write_pem(const std::filesystem::path& path, auto&& write) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "open output file");
    check(write(bio.get()) == 1, "write PEM");
}

}  // namespace

TlsCertificateFiles write_self_signed_certificate(const std::filesystem::path& folder,
                                                  TlsKeyType key_type,
                                                  const std::string& dns_name) {
    const std::string common_name = dns_name.empty() ? "127.0.0.1" : dns_name;
    const std::string alt_names =
        dns_name.empty() ? "IP:127.0.0.1,DNS:localhost" : "DNS:" + dns_name;
    PkeyPtr key = make_key(key_type);
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    check(X509_set_version(cert.get(), 2) == 1, "version");

    // Sixteen random bytes with the top bit cleared give a positive 127-bit ASN.1 INTEGER serial.
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
          "serial");
    BN_free(bn);

    // Validity starts 3600 s in the past, so a verifier whose clock is slightly behind still
    // accepts it, and ends 604800 s (seven days) ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Zelvora test mirror"),
                                     -1, -1, 0) == 1,
          "subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
    // Issuer equal to subject makes it self-issued; with CA:TRUE and keyCertSign, a client can
    // trust it by loading cert.pem as its CA file.
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_key_usage,
                  "critical,digitalSignature,keyEncipherment,keyCertSign");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), NID_subject_alt_name, alt_names.c_str());
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last; any field changed afterwards would no longer match the signature.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    // The file names are fixed, so a second call with the same folder overwrites the first pair.
    TlsCertificateFiles files{folder / "cert.pem", folder / "key.pem"};
    write_pem(files.certificate, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    write_pem(files.private_key, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace zelvora::test
