// The local certificate authority of TLS interception: it signs, on demand,
// a certificate for each host a client opens TLS to through the proxy, so the
// proxy can read and scan what goes inside. Its key never leaves the file it
// was made in; nothing here logs it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace KxProxy {

// The files of a CA folder.
inline constexpr const char* kCaCertFile = "ca.crt";
inline constexpr const char* kCaKeyFile = "ca.key";

// The spelling a host is certified and matched in: a DNS name (letters,
// digits, '-', '_' and dots, at most 253) in lower case without the root
// dot, or an IP literal (IPv6 without brackets, in its shortest form).
// False for anything else.
bool CanonicalTlsHost(std::string_view host, std::string& canonical);

// Makes a new CA in `dir` (made 0700 when missing): the key (mode 0600) and
// the certificate. Never overwrites an existing key. False with `error`.
bool MakeCertAuthority(const std::string& dir, std::string& error);

class CertAuthority {
public:
    // Loads `dir`'s certificate and key. Refuses a key that is a link, not a
    // regular file, not owned by this user, or open to group or others; the
    // error names the file and why, never what it holds. `cache_entries`
    // bounds the leaf certificates kept in memory (at least 1).
    static std::unique_ptr<CertAuthority> Load(const std::string& dir, size_t cache_entries,
                                               std::string& error);
    ~CertAuthority();
    CertAuthority(const CertAuthority&) = delete;
    CertAuthority& operator=(const CertAuthority&) = delete;

    // Puts the certificate for `host` (a DNS name or an IP literal, IPv6
    // without brackets) and the chain up to this CA on `ssl`, making and
    // caching it when it is new or near its end. Any thread; no
    // process-wide lock. False with `error`.
    bool UseLeafFor(SSL* ssl, std::string_view host, std::string& error) const;

    // The CA's certificate in PEM, as written to its folder.
    std::string CertificatePem() const;
    // Leaf certificates held now.
    size_t CachedLeaves() const;

private:
    struct Impl;
    explicit CertAuthority(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace KxProxy
