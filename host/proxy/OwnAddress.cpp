#include "OwnAddress.h"

// Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace KxProxy {

namespace asio = boost::asio;

namespace {

asio::ip::address Unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

}  // namespace

bool ReachesProxy(const asio::ip::address& target, uint16_t port, const asio::ip::address& listen,
                  uint16_t listen_port,
                  const std::function<bool(const asio::ip::address&)>& is_local) {
    if (port != listen_port) return false;
    const asio::ip::address a = Unmapped(target);
    const asio::ip::address l = Unmapped(listen);
    if (a.is_unspecified()) return true;
    if (l.is_unspecified()) return a.is_loopback() || (is_local && is_local(a));
    if (l.is_loopback()) return a.is_loopback();
    return a == l;
}

bool IsLocalAddress(const asio::ip::address& address) {
    const asio::ip::address a = Unmapped(address);
    sockaddr_storage where{};
    socklen_t size = 0;
    if (a.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&where);
        in->sin_family = AF_INET;
        const auto bytes = a.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        size = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
        in6->sin6_family = AF_INET6;
        const auto bytes = a.to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        in6->sin6_scope_id = a.to_v6().scope_id();
        size = sizeof *in6;
    }
    const int s = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return true;  // cannot tell: no tunnel goes there
    // Port 0: only whether the address is this host's is asked.
    const bool local = ::bind(s, reinterpret_cast<const sockaddr*>(&where), size) == 0;
    ::close(s);
    return local;
}

}  // namespace KxProxy
