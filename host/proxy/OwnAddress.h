// Whether a tunnel's target is the proxy itself: a tunnel there would hand
// a client the proxy's own port from inside, past the checks on CONNECT.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/ip/address.hpp>

namespace KxProxy {

// True when a connection to `target`:`port` reaches the socket listening
// on `listen`:`listen_port`. An IPv4 address mapped into IPv6 counts as
// itself; the unspecified addresses (0.0.0.0, ::) reach this host; every
// loopback address counts as the proxy's when it listens on one; when it
// listens on a wildcard, any address `is_local` holds does.
bool ReachesProxy(const boost::asio::ip::address& target, uint16_t port,
                  const boost::asio::ip::address& listen, uint16_t listen_port,
                  const std::function<bool(const boost::asio::ip::address&)>& is_local);

// Whether `a` is an address of this host: a socket can be bound to it.
// True also when that cannot be tried (no descriptor left).
bool IsLocalAddress(const boost::asio::ip::address& a);

}  // namespace KxProxy
