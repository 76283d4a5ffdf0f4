#include "CertAuthority.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "KxAscii.h"
#include "KxPlatform.h"

namespace KxProxy {

namespace {

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;
// Clocks of clients and of this host disagree a little: every certificate
// starts an hour back.
constexpr long kBackdate = kHour;
// A leaf lives a month: short enough that a leaked leaf (its key is in
// memory only) matters little, long enough to be made rarely.
constexpr long kLeafLifetime = 30 * kDay;
// A leaf this close to its end is made anew, so no client gets one that
// runs out while it is used.
constexpr long kRenewBefore = kDay;
// The CA is trusted by hand, once per browser and store; redoing that
// every year is what makes users trust whatever is asked. Ten years, as
// local development CAs commonly do; browsers' lifetime caps apply to
// publicly trusted leaves, not to a root the user installed.
constexpr long kCaLifetime = 3650 * kDay;
// A PEM key or certificate is a few kilobytes; more is not one.
constexpr size_t kMaxPemFile = 1 << 20;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string JoinPath(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// OpenSSL's queue may hold text of what it parsed: dropped, never shown.
void DropOpenSslErrors() { ERR_clear_error(); }

// Never asks for a pass phrase on the terminal: an encrypted key is refused.
int NoPassword(char*, int, int, void*) { return -1; }

KeyPtr MakeEcKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) DropOpenSslErrors();
    return key;
}

// A positive serial of 16 random bytes (the top bit clear, the next set, so
// it is always 16 bytes long).
bool SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (bn == nullptr) return false;
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    if (serial == nullptr) return false;
    const int ok = X509_set_serialNumber(cert, serial);
    ASN1_INTEGER_free(serial);
    return ok == 1;
}

bool SetValidity(X509* cert, time_t from, time_t to) {
    return ASN1_TIME_set(X509_getm_notBefore(cert), from) != nullptr &&
           ASN1_TIME_set(X509_getm_notAfter(cert), to) != nullptr;
}

// Extensions of fixed text; `issuer` gives the authority key id.
bool AddExtensions(X509* cert, X509* issuer, std::initializer_list<std::pair<int, const char*>> list) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : list) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext == nullptr) return false;
        const int ok = X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        if (ok != 1) return false;
    }
    return true;
}

// A version 3 certificate of `key` with a random serial, valid from `from`
// to `to`, its names still to be set.
X509Ptr NewCertificate(EVP_PKEY* key, time_t from, time_t to) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
        !SetValidity(cert.get(), from, to) || X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    return cert;
}

bool AsTime(const ASN1_TIME* time, time_t& out) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(time, &tm) != 1) return false;
    out = timegm(&tm);
    return true;
}

std::string CertPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// The bytes go over with the memory they were in wiped.
void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Opens the key without following a link and refuses one others could read
// or swap. The error names the file and why, never what it holds.
KeyPtr ReadPrivateKey(const std::string& path, std::string& error) {
    std::string text;
    if (!KxPlatform::ReadOwnPrivateFile(path, kMaxPemFile, text, error)) return nullptr;
    KeyPtr key;
    {
        BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    }
    Wipe(text);
    DropOpenSslErrors();
    if (!key) error = Quoted(path) + " holds no private key in PEM form (or one with a pass phrase)";
    return key;
}

X509Ptr ReadCertificate(const std::string& path, std::string& error) {
    std::string text;
    if (!KxPlatform::ReadRegularFile(path, kMaxPemFile, text, error)) return nullptr;
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
    DropOpenSslErrors();
    if (!cert) error = Quoted(path) + " holds no certificate in PEM form";
    return cert;
}

// "kxproxy local CA (<host name>, <date>)", cut to the 64 characters a
// common name may have.
std::string CaCommonName(time_t now) {
    std::string name = KxPlatform::HostName();
    if (name.empty()) name = "localhost";
    struct tm tm {};
    gmtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    const std::string head = "kxproxy local CA (";
    const std::string tail = std::string(", ") + date + ")";
    const size_t room = 64 - head.size() - tail.size();
    if (name.size() > room) name.resize(room);
    return head + name + tail;
}

// Byte classes of host names, the same in every locale.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool IsLabelChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_'; }

// A host as a leaf names it: a DNS name in lower case without the root dot,
// or an IP literal (`ip` gets its bytes).
bool CanonicalHost(std::string_view host, std::string& name, std::vector<unsigned char>& ip) {
    name.clear();
    ip.clear();
    if (host.empty() || host.size() > 254) return false;
    if (host.find(':') != std::string_view::npos) {
        // IPv6, without brackets.
        for (char c : host)
            if (!(IsHexDigit(c) || c == ':' || c == '.')) return false;
        name = KxPlatform::AsciiLowerCopy(host);
        ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(name.c_str());
        DropOpenSslErrors();
        if (bytes == nullptr) return false;
        const bool v6 = ASN1_STRING_length(bytes) == 16;
        ip.assign(ASN1_STRING_get0_data(bytes), ASN1_STRING_get0_data(bytes) + ASN1_STRING_length(bytes));
        ASN1_OCTET_STRING_free(bytes);
        // One address, many spellings: the shortest is the one kept.
        if (!v6) return false;
        name = KxPlatform::FormatIpv6(ip.data());
        return !name.empty();
    }
    name.assign(host);
    if (name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    bool numeric_last = true;
    for (char& c : name) {
        c = KxPlatform::AsciiLower(c);
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            numeric_last = true;
            continue;
        }
        if (!IsLabelChar(c)) return false;
        if (++label > 63) return false;
        if (!IsDigit(c)) numeric_last = false;
    }
    if (label == 0) return false;
    // A name whose last label is a number is an IPv4 address or nothing;
    // each part in plain decimal (a leading zero reads as octal elsewhere).
    if (!numeric_last) return true;
    int parts = 0;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part)
            if (!IsDigit(c)) return false;
        if (std::stoi(part) > 255) return false;
        ip.push_back(static_cast<unsigned char>(std::stoi(part)));
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

struct Leaf {
    std::shared_ptr<X509> cert;
    time_t not_after = 0;
};

// One part of the leaf cache: a map and a use order under its own lock.
struct Shard {
    std::mutex lock;
    size_t capacity = 0;
    std::list<std::pair<std::string, Leaf>> order;  // most recently used first
    std::unordered_map<std::string, std::list<std::pair<std::string, Leaf>>::iterator> index;
};

}  // namespace

bool CanonicalTlsHost(std::string_view host, std::string& canonical) {
    std::vector<unsigned char> ip;
    return CanonicalHost(host, canonical, ip);
}

bool MakeCertAuthority(const std::string& dir, std::string& error) {
    if (!KxPlatform::PrepareOwnFolder(dir, KxPlatform::FileAccess{}, error)) return false;
    const std::string key_path = JoinPath(dir, kCaKeyFile);
    const std::string cert_path = JoinPath(dir, kCaCertFile);
    for (const std::string& path : {key_path, cert_path}) {
        if (KxPlatform::EntryExists(path)) {
            error = Quoted(path) + " exists already; it is never overwritten";
            return false;
        }
    }
    const time_t now = std::time(nullptr);
    KeyPtr key = MakeEcKey();
    X509Ptr cert = key ? NewCertificate(key.get(), now - kBackdate, now + kCaLifetime) : nullptr;
    if (!cert) {
        DropOpenSslErrors();
        error = "cannot make a key";
        return false;
    }
    bool ok = true;
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string cn = CaCommonName(now);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("kxproxy"), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1;
    ok = ok &&
         AddExtensions(cert.get(), cert.get(),
                       {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}}) &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    const std::string pem = ok ? CertPem(cert.get()) : std::string();
    // The key goes through memory that is wiped when freed.
    BioPtr key_bio(BIO_new(BIO_s_secmem()));
    ok = ok && !pem.empty() && key_bio &&
         PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    DropOpenSslErrors();
    if (!ok) {
        error = "cannot make the CA certificate";
        return false;
    }
    char* key_data = nullptr;
    const long key_size = BIO_get_mem_data(key_bio.get(), &key_data);
    if (!KxPlatform::WriteNewFile(key_path, key_data, static_cast<size_t>(key_size), 0600, error)) return false;
    if (!KxPlatform::WriteNewFile(cert_path, pem.data(), pem.size(), 0644, error)) {
        // A key without its certificate is of no use; the next try starts clean.
        KxPlatform::RemoveFile(key_path);
        return false;
    }
    return true;
}

struct CertAuthority::Impl {
    X509Ptr ca;
    KeyPtr ca_key;
    KeyPtr leaf_key;  // one for every leaf, in memory only
    STACK_OF(X509)* chain = nullptr;
    time_t ca_not_after = 0;
    std::string pem;
    std::vector<Shard> shards;

    explicit Impl(size_t entries) : shards(std::min<size_t>(16, std::max<size_t>(1, entries))) {
        entries = std::max<size_t>(1, entries);
        for (size_t i = 0; i < shards.size(); ++i)
            shards[i].capacity = entries / shards.size() + (i < entries % shards.size() ? 1 : 0);
    }
    ~Impl() { sk_X509_pop_free(chain, X509_free); }

    Shard& ShardOf(const std::string& key) { return shards[std::hash<std::string>{}(key) % shards.size()]; }

    std::shared_ptr<X509> MakeLeaf(const std::string& name, const std::vector<unsigned char>& ip,
                                   time_t now, time_t& not_after) const;
};

CertAuthority::CertAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertAuthority::~CertAuthority() = default;

std::unique_ptr<CertAuthority> CertAuthority::Load(const std::string& dir, size_t cache_entries,
                                                   std::string& error) {
    auto impl = std::make_unique<Impl>(cache_entries);
    const std::string key_path = JoinPath(dir, kCaKeyFile);
    const std::string cert_path = JoinPath(dir, kCaCertFile);
    impl->ca_key = ReadPrivateKey(key_path, error);
    if (!impl->ca_key) return nullptr;
    impl->ca = ReadCertificate(cert_path, error);
    if (!impl->ca) return nullptr;
    if ((X509_get_extension_flags(impl->ca.get()) & EXFLAG_CA) == 0) {
        error = Quoted(cert_path) + " is not a CA certificate (no basicConstraints CA:TRUE)";
        return nullptr;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(impl->ca.get())) >= 0) {
        error = Quoted(cert_path) + " is not valid yet";
        return nullptr;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(impl->ca.get())) <= 0) {
        error = Quoted(cert_path) + " has expired; make a new CA with kxproxy --make-ca";
        return nullptr;
    }
    if (X509_check_private_key(impl->ca.get(), impl->ca_key.get()) != 1) {
        DropOpenSslErrors();
        error = Quoted(cert_path) + " does not belong to the key " + Quoted(key_path);
        return nullptr;
    }
    if (!AsTime(X509_get0_notAfter(impl->ca.get()), impl->ca_not_after)) {
        error = Quoted(cert_path) + ": its end of validity cannot be read";
        return nullptr;
    }
    impl->leaf_key = MakeEcKey();
    impl->chain = sk_X509_new_null();
    if (!impl->leaf_key || impl->chain == nullptr || X509_up_ref(impl->ca.get()) != 1) {
        error = "cannot make the key of the leaf certificates";
        return nullptr;
    }
    if (sk_X509_push(impl->chain, impl->ca.get()) <= 0) {
        X509_free(impl->ca.get());
        error = "out of memory";
        return nullptr;
    }
    impl->pem = CertPem(impl->ca.get());
    DropOpenSslErrors();
    return std::unique_ptr<CertAuthority>(new CertAuthority(std::move(impl)));
}

std::shared_ptr<X509> CertAuthority::Impl::MakeLeaf(const std::string& name,
                                                     const std::vector<unsigned char>& ip, time_t now,
                                                     time_t& not_after) const {
    not_after = std::min<time_t>(now + kLeafLifetime, ca_not_after);
    if (not_after <= now) return nullptr;  // the CA ran out while running
    X509Ptr leaf = NewCertificate(leaf_key.get(), now - kBackdate, not_after);
    if (!leaf) {
        DropOpenSslErrors();
        return nullptr;
    }
    bool ok = X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())) == 1;
    // Clients read the name from the SAN; the CN is for people, when it fits.
    const bool with_cn = name.size() <= 64;
    if (ok && with_cn)
        ok = X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                        0) == 1;
    ok = ok && AddExtensions(leaf.get(), ca.get(),
                             {{NID_basic_constraints, "CA:FALSE"},
                              {NID_key_usage, "critical,digitalSignature"},
                              {NID_ext_key_usage, "serverAuth"},
                              {NID_subject_key_identifier, "hash"},
                              {NID_authority_key_identifier, "keyid:always"}});
    if (ok) {
        // Built as values, never parsed from text made of the host.
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ok = names != nullptr && entry != nullptr;
        if (ok && !ip.empty()) {
            ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
            ok = bytes != nullptr && ASN1_OCTET_STRING_set(bytes, ip.data(), static_cast<int>(ip.size())) == 1;
            if (ok) GENERAL_NAME_set0_value(entry, GEN_IPADD, bytes);
            else ASN1_OCTET_STRING_free(bytes);
        } else if (ok) {
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ok = dns != nullptr && ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) == 1;
            if (ok) GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
            else ASN1_IA5STRING_free(dns);
        }
        if (ok && sk_GENERAL_NAME_push(names, entry) > 0) entry = nullptr;
        else ok = false;
        // Without a subject the SAN must be critical.
        ok = ok && X509_add1_ext_i2d(leaf.get(), NID_subject_alt_name, names, with_cn ? 0 : 1,
                                 X509V3_ADD_DEFAULT) == 1;
        GENERAL_NAME_free(entry);
        GENERAL_NAMES_free(names);
    }
    ok = ok && X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0;
    DropOpenSslErrors();
    if (!ok) return nullptr;
    // The extensions are decoded now, not by the first of many threads.
    X509_get_extension_flags(leaf.get());
    return std::shared_ptr<X509>(leaf.release(), X509Free{});
}

bool CertAuthority::UseLeafFor(SSL* ssl, std::string_view host, std::string& error) const {
    std::string name;
    std::vector<unsigned char> ip;
    if (ssl == nullptr || !CanonicalHost(host, name, ip)) {
        error = "not a host name or IP address a certificate can be made for";
        return false;
    }
    const std::string& key = name;
    Impl& impl = *impl_;
    Shard& shard = impl.ShardOf(key);
    const time_t now = std::time(nullptr);
    std::shared_ptr<X509> leaf;
    {
        std::lock_guard<std::mutex> hold(shard.lock);
        auto found = shard.index.find(key);
        if (found != shard.index.end()) {
            if (found->second->second.not_after - kRenewBefore > now) {
                shard.order.splice(shard.order.begin(), shard.order, found->second);
                leaf = found->second->second.cert;
            }
        }
    }
    if (!leaf) {
        // Signed outside the lock: other hosts of this shard go on meanwhile.
        time_t not_after = 0;
        leaf = impl.MakeLeaf(name, ip, now, not_after);
        if (!leaf) {
            error = "cannot make a certificate for " + name;
            return false;
        }
        std::lock_guard<std::mutex> hold(shard.lock);
        auto found = shard.index.find(key);
        if (found != shard.index.end()) {
            found->second->second = Leaf{leaf, not_after};
            shard.order.splice(shard.order.begin(), shard.order, found->second);
        } else {
            shard.order.emplace_front(key, Leaf{leaf, not_after});
            shard.index.emplace(key, shard.order.begin());
            while (shard.order.size() > shard.capacity) {
                shard.index.erase(shard.order.back().first);
                shard.order.pop_back();
            }
        }
    }
    // Certificate, key and chain in one step: the pair is checked once.
    const bool ok = SSL_use_cert_and_key(ssl, leaf.get(), impl.leaf_key.get(), impl.chain, 1) == 1;
    DropOpenSslErrors();
    if (!ok) error = "cannot put the certificate for " + name + " on the connection";
    return ok;
}

std::string CertAuthority::CertificatePem() const { return impl_->pem; }

size_t CertAuthority::CachedLeaves() const {
    size_t total = 0;
    for (Shard& shard : impl_->shards) {
        std::lock_guard<std::mutex> hold(shard.lock);
        total += shard.order.size();
    }
    return total;
}

}  // namespace KxProxy
