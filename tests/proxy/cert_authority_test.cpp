// The local CA of TLS interception: its files, what Load refuses, and the
// leaf certificates it signs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "CertAuthority.h"
#include "TempFolder.h"

namespace {

using KxProxy::CertAuthority;

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string MakeCa(const std::filesystem::path& dir) {
    std::string error;
    EXPECT_TRUE(KxProxy::MakeCertAuthority(dir.string(), error)) << error;
    return error;
}

std::unique_ptr<CertAuthority> LoadCa(const std::filesystem::path& dir, std::string& error,
                                      size_t entries = 1000) {
    return CertAuthority::Load(dir.string(), entries, error);
}

// A CA made and loaded in a folder of its own.
struct LoadedCa {
    TempFolder temp;
    std::string error;
    std::unique_ptr<CertAuthority> ca;
    explicit LoadedCa(size_t entries = 1000) {
        MakeCa(temp.path());
        ca = LoadCa(temp.path(), error, entries);
        EXPECT_TRUE(ca) << error;
    }
};

// A leaf put on a fresh server connection, and its chain.
struct Served {
    std::unique_ptr<SSL_CTX, CtxFree> ctx{SSL_CTX_new(TLS_server_method())};
    std::unique_ptr<SSL, SslFree> ssl{SSL_new(ctx.get())};
    X509* leaf() const { return SSL_get_certificate(ssl.get()); }
};

// Verifies `leaf` against the CA's PEM alone, for `host` (a name or an IP).
bool Verifies(const std::string& ca_pem, X509* leaf, STACK_OF(X509) * chain, const std::string& host,
              bool is_ip, std::string* why = nullptr) {
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (ca == nullptr) return false;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, chain);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (is_ip) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    const bool ok = X509_verify_cert(ctx) == 1;
    if (why != nullptr) *why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(ca);
    ERR_clear_error();
    return ok;
}

TEST(CertAuthority, MakesPrivateKeyAndPublicCertificateAndNeverOverwrites) {
    TempFolder temp;
    const auto dir = temp.path() / "ca" / "sub";
    MakeCa(dir);
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / "ca.key"), 0600u);
    EXPECT_EQ(ModeOf(dir / "ca.crt"), 0644u);
    const std::string key = temp.Read("ca/sub/ca.key");
    EXPECT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    std::string error;
    EXPECT_FALSE(KxProxy::MakeCertAuthority(dir.string(), error));
    EXPECT_NE(error.find("ca.key\" exists already"), std::string::npos) << error;
    EXPECT_EQ(temp.Read("ca/sub/ca.key"), key) << "the key is untouched";

    // A certificate left alone is not overwritten either, and no key is left.
    const auto other = temp.path() / "other";
    std::filesystem::create_directory(other);
    temp.Write("other/ca.crt", "x");
    EXPECT_FALSE(KxProxy::MakeCertAuthority(other.string(), error));
    EXPECT_FALSE(std::filesystem::exists(other / "ca.key"));

    // A folder every user may write to is refused.
    const auto open_dir = temp.path() / "open";
    std::filesystem::create_directory(open_dir);
    chmod(open_dir.c_str(), 0777);
    EXPECT_FALSE(KxProxy::MakeCertAuthority(open_dir.string(), error));
    EXPECT_FALSE(std::filesystem::exists(open_dir / "ca.key"));

    auto ca = LoadCa(dir, error);
    ASSERT_TRUE(ca) << error;
    EXPECT_EQ(ca->CertificatePem(), temp.Read("ca/sub/ca.crt"));
}

TEST(CertAuthority, TheCaCertificateIsARootForServerCertificatesOnly) {
    TempFolder temp;
    MakeCa(temp.path());
    const std::string pem = temp.Read("ca.crt");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(X509_check_ca(ca), 1);
    const uint32_t flags = X509_get_extension_flags(ca);
    EXPECT_TRUE(flags & EXFLAG_CA);
    EXPECT_EQ(X509_get_extended_key_usage(ca), UINT32_MAX) << "no EKU on the root";
    EXPECT_EQ(X509_get_key_usage(ca), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_EQ(X509_get_pathlen(ca), 0);
    EXPECT_NE(X509_get0_subject_key_id(ca), nullptr);
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(ca), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn).rfind("kxproxy local CA (", 0), 0u) << cn;
    X509_free(ca);
}

TEST(CertAuthority, LoadRefusesAKeyOthersCouldReadOrSwap) {
    TempFolder temp;
    MakeCa(temp.path());
    const auto key = temp.path() / "ca.key";
    const std::string secret = temp.Read("ca.key");
    std::string error;
    for (const mode_t mode : {0640, 0604, 0644}) {
        chmod(key.c_str(), mode);
        EXPECT_FALSE(LoadCa(temp.path(), error)) << std::oct << mode;
        char expected[16];
        std::snprintf(expected, sizeof expected, "(mode %04o)", static_cast<unsigned>(mode));
        EXPECT_NE(error.find("\"" + key.string() + "\" is readable by group or others"), std::string::npos)
            << error;
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    }
    chmod(key.c_str(), 0600);
    ASSERT_TRUE(LoadCa(temp.path(), error)) << error;

    // A link to the key, even to a good one, is not followed.
    const auto real = temp.path() / "real.key";
    std::filesystem::rename(key, real);
    std::filesystem::create_symlink(real, key);
    EXPECT_FALSE(LoadCa(temp.path(), error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    std::filesystem::remove(key);
    std::filesystem::rename(real, key);

    // A folder in the key's place.
    std::filesystem::rename(key, real);
    std::filesystem::create_directory(key);
    EXPECT_FALSE(LoadCa(temp.path(), error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    std::filesystem::remove(key);
    std::filesystem::rename(real, key);

    // No error says what the key holds.
    EXPECT_EQ(error.find("PRIVATE"), std::string::npos);
    const std::string body = secret.substr(secret.find('\n') + 1, 40);
    EXPECT_EQ(error.find(body), std::string::npos);
}

TEST(CertAuthority, LoadRefusesAKeyOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the key away";
    TempFolder temp;
    MakeCa(temp.path());
    const auto key = temp.path() / "ca.key";
    ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(LoadCa(temp.path(), error));
    EXPECT_NE(error.find("belongs to another user (uid 65534)"), std::string::npos) << error;
}

TEST(CertAuthority, LoadRefusesWhatIsNotThisCasCertificate) {
    TempFolder temp;
    const auto a = temp.path() / "a";
    const auto b = temp.path() / "b";
    MakeCa(a);
    MakeCa(b);
    std::string error;
    // b's certificate beside a's key.
    std::filesystem::copy_file(b / "ca.crt", a / "ca.crt", std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(LoadCa(a, error));
    EXPECT_NE(error.find("does not belong to the key"), std::string::npos) << error;

    // A certificate that is no CA, of a's own key.
    {
        const std::string pem = temp.Read("a/ca.key");
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(key, nullptr);
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("not a ca"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
        FILE* out = std::fopen((a / "ca.crt").c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EXPECT_FALSE(LoadCa(a, error));
    EXPECT_NE(error.find("is not a CA certificate"), std::string::npos) << error;
    EXPECT_NE(error.find((a / "ca.crt").string()), std::string::npos) << "names the file: " << error;

    temp.Write("a/ca.crt", "garbage");
    EXPECT_FALSE(LoadCa(a, error));
    EXPECT_NE(error.find("holds no certificate"), std::string::npos) << error;
    temp.Write("b/ca.key", "-----BEGIN PRIVATE KEY-----\nsecretbytes\n-----END PRIVATE KEY-----\n");
    chmod((b / "ca.key").c_str(), 0600);
    EXPECT_FALSE(LoadCa(b, error));
    EXPECT_NE(error.find("holds no private key"), std::string::npos) << error;
    EXPECT_EQ(error.find("secretbytes"), std::string::npos) << error;
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's queue is left empty";
    std::filesystem::remove(temp.path() / "b" / "ca.crt");
    EXPECT_FALSE(LoadCa(temp.path() / "missing", error));
    EXPECT_NE(error.find("ca.key"), std::string::npos) << error;
}

TEST(CertAuthority, LeavesVerifyAgainstTheCaForTheirHostOnly) {
    LoadedCa loaded;
    ASSERT_TRUE(loaded.ca);
    auto& ca = loaded.ca;
    auto& temp = loaded.temp;
    std::string& error = loaded.error;
    const struct {
        const char* asked;
        const char* checked;  // what a client verifies
        bool ip;
    } cases[] = {
        {"www.Example.COM.", "www.example.com", false},
        {"under_score.test", "under_score.test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"::1", "::1", true},
        {"2001:DB8::7", "2001:db8:0:0::7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        Served s;
        ASSERT_TRUE(ca->UseLeafFor(s.ssl.get(), c.asked, error)) << error;
        X509* leaf = s.leaf();
        ASSERT_NE(leaf, nullptr);
        STACK_OF(X509)* chain = nullptr;
        ASSERT_EQ(SSL_get0_chain_certs(s.ssl.get(), &chain), 1);
        ASSERT_EQ(sk_X509_num(chain), 1) << "the CA goes with the leaf";
        std::string why;
        EXPECT_TRUE(Verifies(ca->CertificatePem(), leaf, chain, c.checked, c.ip, &why)) << why;
        EXPECT_EQ(SSL_check_private_key(s.ssl.get()), 1);
        if (c.ip) {
            EXPECT_EQ(X509_check_ip_asc(leaf, c.checked, 0), 1);
            EXPECT_NE(X509_check_ip_asc(leaf, "127.0.0.2", 0), 1);
        } else {
            EXPECT_EQ(X509_check_host(leaf, c.checked, 0, 0, nullptr), 1);
            EXPECT_FALSE(Verifies(ca->CertificatePem(), leaf, chain, "other.example.com", false));
            EXPECT_NE(X509_check_host(leaf, "sub.www.example.com", 0, 0, nullptr), 1) << "no wildcard";
        }
        EXPECT_FALSE(X509_get_extension_flags(leaf) & EXFLAG_CA);
        EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
        EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
        EXPECT_NE(X509_get0_authority_key_id(leaf), nullptr);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
        EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "positive";
        EXPECT_EQ(ASN1_STRING_length(serial), 16);
        EXPECT_LE(X509_cmp_time(X509_get0_notAfter(leaf), nullptr), 1);
        int days = 0, seconds = 0;
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 1);
        EXPECT_LE(days, 31);
        EXPECT_GE(days, 29);
    }
    // A leaf of another CA does not verify against this one.
    const auto other = temp.path() / "other";
    MakeCa(other);
    auto stranger = LoadCa(other, error);
    ASSERT_TRUE(stranger) << error;
    Served s;
    ASSERT_TRUE(stranger->UseLeafFor(s.ssl.get(), "www.example.com", error)) << error;
    EXPECT_FALSE(Verifies(ca->CertificatePem(), s.leaf(), nullptr, "www.example.com", false));
}

TEST(CertAuthority, RefusesWhatIsNoHost) {
    LoadedCa loaded;
    ASSERT_TRUE(loaded.ca);
    auto& ca = loaded.ca;
    std::string& error = loaded.error;
    const std::string long_label = std::string(64, 'a') + ".test";
    std::string too_long;
    while (too_long.size() < 254) too_long += "abcdefg.";
    too_long += "test";
    const std::string cases[] = {
        "", ".", "*.example.com", "a..b", ".example.com", "exa mple.com", "example.com:443", "[::1]",
        "a,DNS:evil.test", "x\n.test", std::string("a\0b", 3), long_label, too_long, "1.2.3",
        "256.1.1.1", "01.2.3.4", "1.2.3.4.5", "::g", "1:2:3:4:5:6:7:8:9", "1.2.3.4:",
        "ex\xc3\xa9.test",
    };
    for (const std::string& host : cases) {
        Served s;
        EXPECT_FALSE(ca->UseLeafFor(s.ssl.get(), host, error)) << "'" << host << "'";
        EXPECT_EQ(s.leaf(), nullptr);
    }
    EXPECT_EQ(ca->CachedLeaves(), 0u);
    // The longest name that is one: no common name, the SAN alone.
    std::string longest;
    while (longest.size() + 64 <= 253) longest += std::string(63, 'b') + ".";
    longest += std::string(253 - longest.size(), 'c');
    ASSERT_EQ(longest.size(), 253u);
    Served s;
    ASSERT_TRUE(ca->UseLeafFor(s.ssl.get(), longest, error)) << error;
    EXPECT_TRUE(Verifies(ca->CertificatePem(), s.leaf(), nullptr, longest, false));
}

TEST(CertAuthority, LeavesAreCachedAndTheCacheIsBounded) {
    TempFolder temp;
    MakeCa(temp.path());
    std::string error;
    for (const size_t bound : {size_t{1}, size_t{5}, size_t{40}}) {
        SCOPED_TRACE(bound);
        auto ca = LoadCa(temp.path(), error, bound);
        ASSERT_TRUE(ca) << error;
        Served first, second, other_spelling;
        ASSERT_TRUE(ca->UseLeafFor(first.ssl.get(), "a.test", error));
        ASSERT_TRUE(ca->UseLeafFor(second.ssl.get(), "a.test", error));
        ASSERT_TRUE(ca->UseLeafFor(other_spelling.ssl.get(), "A.Test.", error));
        EXPECT_EQ(first.leaf(), second.leaf()) << "the same certificate, reused";
        EXPECT_EQ(first.leaf(), other_spelling.leaf());
        EXPECT_EQ(ca->CachedLeaves(), 1u);
        for (int i = 0; i < 200; ++i) {
            Served s;
            ASSERT_TRUE(ca->UseLeafFor(s.ssl.get(), "h" + std::to_string(i) + ".test", error));
            ASSERT_LE(ca->CachedLeaves(), bound);
        }
        EXPECT_GE(ca->CachedLeaves(), bound / 2) << "the bound is used, not just respected";
        // Evicted: made anew, still good.
        Served again;
        ASSERT_TRUE(ca->UseLeafFor(again.ssl.get(), "a.test", error));
        EXPECT_TRUE(Verifies(ca->CertificatePem(), again.leaf(), nullptr, "a.test", false));
    }
    // One IPv6 address, two spellings: one leaf.
    auto ca = LoadCa(temp.path(), error);
    Served v6a, v6b;
    ASSERT_TRUE(ca->UseLeafFor(v6a.ssl.get(), "::1", error));
    ASSERT_TRUE(ca->UseLeafFor(v6b.ssl.get(), "0:0::1", error));
    EXPECT_EQ(v6a.leaf(), v6b.leaf());
}

// Connections on many threads, more hosts than the cache holds: leaves are
// evicted while others still use them, and each connection keeps its own.
TEST(CertAuthority, ManyThreadsShareTheCacheWithinItsBound) {
    LoadedCa loaded(10);
    ASSERT_TRUE(loaded.ca);
    const CertAuthority& ca = *loaded.ca;
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&ca, &failures, t] {
            std::vector<Served> kept(20);
            std::string error;
            for (int i = 0; i < 200; ++i) {
                Served& s = kept[i % kept.size()];
                s = Served{};
                const std::string host = "h" + std::to_string((i * 7 + t) % 50) + ".test";
                if (!ca.UseLeafFor(s.ssl.get(), host, error) || SSL_check_private_key(s.ssl.get()) != 1 ||
                    X509_check_host(s.leaf(), host.c_str(), 0, 0, nullptr) != 1)
                    ++failures[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_LE(ca.CachedLeaves(), 10u);
}

}  // namespace
