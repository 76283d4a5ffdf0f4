#include "OwnAddress.h"

// Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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
    // Sockets of their own on one context: only opened, bound and closed.
    static asio::io_context context;
    // Port 0: only whether the address is this host's is asked.
    const asio::ip::tcp::endpoint where(Unmapped(address), 0);
    asio::ip::tcp::socket s(context);
    boost::system::error_code ec;
    s.open(where.protocol(), ec);
    if (ec) return true;  // cannot tell: no tunnel goes there
    s.bind(where, ec);
    return !ec;
}

}  // namespace KxProxy
