#pragma once
// A self-signed certificate for TLS tests against 127.0.0.1, made with OpenSSL at run time.
#include <filesystem>
#include <string>

namespace zelvora::test {

enum class TlsKeyType { Ec, Rsa };

struct TlsCertificateFiles {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path private_key;  // PEM, unencrypted
};

// Writes "cert.pem" and "key.pem" into `folder`: subject CN 127.0.0.1, alternative names
// IP 127.0.0.1 and DNS localhost (or `dns_name` alone, when given), valid from an hour ago for a
// week, usable as its own CA. Throws std::runtime_error when OpenSSL fails.
TlsCertificateFiles write_self_signed_certificate(const std::filesystem::path& folder,
                                                  TlsKeyType key_type,
                                                  const std::string& dns_name = {});

}  // namespace zelvora::test
