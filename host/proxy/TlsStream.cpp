#include "TlsStream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "CertAuthority.h"

namespace KxProxy {

namespace ssl = boost::asio::ssl;

std::string CanonicalHost(std::string_view host) {
    // An IPv6 address has many spellings: lists and tunnels compare one.
    if (std::string shortest; CanonicalTlsHost(host, shortest)) return shortest;
    std::string out(host);
    if (!out.empty() && out.back() == '.') out.pop_back();
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool CoveredBy(std::string_view host, std::string_view entry) {
    if (entry.empty() || host.size() < entry.size()) return false;
    if (host.size() == entry.size()) return host == entry;
    return host.substr(host.size() - entry.size()) == entry &&
           host[host.size() - entry.size() - 1] == '.';
}

std::string TlsFailure(SSL* ssl, const std::string& host, const boost::system::error_code& ec) {
    if (ssl != nullptr) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            return "the certificate of " + host + " could not be verified: " +
                   X509_verify_cert_error_string(verify);
        }
    }
    if (ec == ssl::error::stream_truncated) return "the connection closed during the TLS handshake";
    return "the TLS handshake failed: " + ec.message();
}

namespace {

int HelloIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

ClientHello* HelloOf(SSL* ssl) { return static_cast<ClientHello*>(SSL_get_ex_data(ssl, HelloIndex())); }

// A client that names another host than it asked the tunnel for would get
// a certificate for a host the module never rated.
int OnServerName(SSL* ssl, int* alert, void*) {
    ClientHello* hello = HelloOf(ssl);
    if (hello == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni == nullptr || *sni == '\0') {
        hello->leaf_host = hello->connect_host;
        return SSL_TLSEXT_ERR_OK;
    }
    const std::string name = CanonicalHost(sni);
    if (!hello->connect_is_ip && name != hello->connect_host) {
        hello->refused = "the client asked TLS for " + name + " in a tunnel to " +
                         hello->connect_host;
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    hello->leaf_host = name;
    return SSL_TLSEXT_ERR_OK;
}

// The leaf is chosen once the name is known.
int OnCertificate(SSL* ssl, void* arg) {
    ClientHello* hello = HelloOf(ssl);
    const auto* ca = static_cast<const CertAuthority*>(arg);
    if (hello == nullptr || ca == nullptr) return 0;
    if (hello->leaf_host.empty()) hello->leaf_host = hello->connect_host;
    std::string error;
    if (!ca->UseLeafFor(ssl, hello->leaf_host, error)) {
        hello->refused = "no certificate for " + hello->leaf_host + ": " + error;
        return 0;
    }
    return 1;
}

// Only HTTP/1.1 is spoken inside; a client that offers ALPN without it
// gets the no_application_protocol alert.
int OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    unsigned char selected_len = 0;
    if (SSL_select_next_proto(&selected, &selected_len, kHttp11, sizeof kHttp11, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    *outlen = selected_len;
    return SSL_TLSEXT_ERR_OK;
}

std::string OpenSslError(const char* what) {
    std::string out = what;
    if (const unsigned long e = ERR_get_error(); e != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        out += ": ";
        out += text;
    }
    ERR_clear_error();
    return out;
}

}  // namespace

void AttachHello(SSL* ssl, ClientHello* hello) { SSL_set_ex_data(ssl, HelloIndex(), hello); }

bool MakeTlsContexts(const CertAuthority& ca, const std::string& upstream_ca, TlsContexts& out,
                     std::string& error) {
    try {
        auto server = std::make_unique<ssl::context>(ssl::context::tls_server);
        SSL_CTX* s = server->native_handle();
        if (SSL_CTX_set_min_proto_version(s, TLS1_2_VERSION) != 1) {
            error = OpenSslError("cannot require TLS 1.2");
            return false;
        }
        SSL_CTX_set_options(s, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_set_tlsext_servername_callback(s, OnServerName);
        SSL_CTX_set_cert_cb(s, OnCertificate, const_cast<CertAuthority*>(&ca));
        SSL_CTX_set_alpn_select_cb(s, OnAlpn, nullptr);

        auto client = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX* c = client->native_handle();
        if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
            error = OpenSslError("cannot require TLS 1.2");
            return false;
        }
        if (upstream_ca.empty()) {
            if (SSL_CTX_set_default_verify_paths(c) != 1) {
                error = OpenSslError("cannot load the system's trusted certificates");
                return false;
            }
        } else if (SSL_CTX_load_verify_locations(c, upstream_ca.c_str(), nullptr) != 1) {
            error = OpenSslError(("cannot load upstream_ca " + upstream_ca).c_str());
            return false;
        }
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
        static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        if (SSL_CTX_set_alpn_protos(c, kHttp11, sizeof kHttp11) != 0) {
            error = OpenSslError("cannot offer http/1.1");
            return false;
        }
        out.server = std::move(server);
        out.client = std::move(client);
        return true;
    } catch (const std::exception& e) {
        error = std::string("cannot set up TLS: ") + e.what();
        return false;
    }
}

SessionCache::~SessionCache() {
    for (auto& entry : sessions_) SSL_SESSION_free(entry.second);
}

SSL_SESSION* SessionCache::Find(const std::string& key) const {
    const auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
}

void SessionCache::Keep(const std::string& key, SSL* ssl) {
    if (ssl == nullptr || SSL_is_init_finished(ssl) != 1) return;
    SSL_SESSION* session = SSL_get1_session(ssl);
    if (session == nullptr) return;
    if (SSL_SESSION_is_resumable(session) != 1) {
        SSL_SESSION_free(session);
        return;
    }
    if (const auto it = sessions_.find(key); it != sessions_.end()) {
        SSL_SESSION_free(it->second);
        it->second = session;
        return;
    }
    if (sessions_.size() >= kEntries) {
        SSL_SESSION_free(sessions_.begin()->second);
        sessions_.erase(sessions_.begin());
    }
    try {
        sessions_.emplace(key, session);
    } catch (...) {
        SSL_SESSION_free(session);
    }
}

bool PrepareUpstream(SSL* ssl, const std::string& host, bool is_ip) {
    if (is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    // As browsers check names: only the subjectAltName counts, never the
    // subject's CN, and a wildcard stands for a whole label. The client's
    // certificate from the local CA must not vouch for more than that.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace KxProxy
