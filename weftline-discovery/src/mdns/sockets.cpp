/*
 * Opens, joins, reads and writes mDNS UDP sockets through the Linux socket API, for either address
 * family. open_mdns_socket returns a bare descriptor that the caller owns and closes; it joins no
 * group, so join_group must follow for each interface to listen on. The interface index travels
 * beside the payload as packet info: receive finds it because open_mdns_socket switched that
 * option on, and send_datagram attaches it. The family given to later calls has to match the one
 * the descriptor was opened with.
 */
#include "mdns/sockets.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef IPV6_MULTICAST_ALL
// System headers may lack the name; the Linux option number is 29, and the running kernel decides
// whether to accept it.
#define IPV6_MULTICAST_ALL 29
#endif

namespace weftline_discovery::mdns {

namespace {

// A failure leaves errno set. The chained || tests in the caller stop at the first failure, so the
// error text belongs to the option that failed.
bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

std::expected<int, std::string> open_mdns_socket(Family family, std::uint16_t port) {
  const char* fam = family == Family::V4 ? "IPv4" : "IPv6";
  const int domain = family == Family::V4 ? AF_INET : AF_INET6;
  // Setting both flags at creation leaves no moment in which a child started by another thread
  // could inherit the descriptor.
  const int fd = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {} socket: {}", fam, std::strerror(errno)));
  auto fail = [&](const char* what) {
    // close() may overwrite errno, so the cause is saved first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("{} on {} UDP port {}: {}", what, fam, port, std::strerror(e)));
  };
  // SO_REUSEADDR shares the port with a system daemon that sets it; SO_REUSEPORT with other
  // programs of this user.
  if (!set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
    return fail("cannot share port");
  }
  // Both branches send with a hop count of 255 and loop multicast back, so that other programs on
  // this host hear it too.
  if (family == Family::V4) {
    // Only groups this socket joined, on the interfaces it joined them on, arrive here.
    if (!set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) || !set_int(fd, IPPROTO_IP, IP_PKTINFO, 1) ||
        !set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255) || !set_int(fd, IPPROTO_IP, IP_TTL, 255) ||
        !set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1)) {
      return fail("cannot set options");
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // Datagrams can queue from here on, and bind is where the kernel checks the port sharing
    // options, so the options are set before it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("cannot bind");
  } else {
    // V6ONLY keeps this socket out of the IPv4 port space: the IPv4 socket can hold the same port,
    // and IPv4 traffic does not show up here as mapped addresses.
    if (!set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) || !set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) ||
        !set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255) || !set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255) ||
        !set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1)) {
      return fail("cannot set options");
    }
    // Kernels before 4.20 lack the option; they deliver only joined groups anyway for ff02::fb
    // joined on one socket, so its absence is not fatal.
    (void)set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("cannot bind");
  }
  return fd;
}

// EADDRINUSE means the group is already joined on that interface, so joining twice counts as
// success. errno is read only after setsockopt has failed.
bool join_group(int fd, Family family, int ifindex) {
  if (family == Family::V4) {
    ip_mreqn m{};
    const auto b = kGroupV4.to_v4().to_bytes();
    // to_bytes() is already in network order, so the bytes are copied without a swap.
    std::memcpy(&m.imr_multiaddr, b.data(), 4);
    m.imr_ifindex = ifindex;
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE;
  }
  ipv6_mreq m{};
  const auto b = kGroupV6.to_v6().to_bytes();
  std::memcpy(&m.ipv6mr_multiaddr, b.data(), 16);
  m.ipv6mr_interface = static_cast<unsigned>(ifindex);
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0 || errno == EADDRINUSE;
}

// Must name the same group and interface as the join. A refusal, for instance because the
// interface has gone, is ignored.
void leave_group(int fd, Family family, int ifindex) {
  if (family == Family::V4) {
    ip_mreqn m{};
    const auto b = kGroupV4.to_v4().to_bytes();
    std::memcpy(&m.imr_multiaddr, b.data(), 4);
    m.imr_ifindex = ifindex;
    (void)::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    return;
  }
  ipv6_mreq m{};
  const auto b = kGroupV6.to_v6().to_bytes();
  std::memcpy(&m.ipv6mr_multiaddr, b.data(), 16);
  m.ipv6mr_interface = static_cast<unsigned>(ifindex);
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &m, sizeof m);
}

// Any recvmsg error gives nullopt, not just an empty queue. An empty datagram is a valid result
// with size 0.
std::optional<Datagram> receive(int fd, std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Datagram d;
  d.size = static_cast<std::size_t>(n);
  // The kernel discards what does not fit: 1,500 bytes read into a 1,000-byte buffer give size
  // 1,000 and truncated set.
  d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  if (from.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    d.source = boost::asio::ip::address_v4(b);
    d.source_port = ntohs(sin->sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    // The scope id is not carried over, so for a link-local source only ifindex tells the link.
    d.source = boost::asio::ip::address_v6(b);
    d.source_port = ntohs(sin6->sin6_port);
  }
  // Without a packet info message ifindex stays 0, which is no real interface.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.ifindex = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.ifindex = static_cast<int>(info.ipi6_ifindex);
    }
  }
  return d;
}

// Returns false without sending when the address is of the other family, and also when the send
// buffer is full, since it does not wait.
bool send_datagram(int fd, Family family, std::span<const std::uint8_t> bytes, const boost::asio::ip::address& to,
                   std::uint16_t port, int ifindex) {
  sockaddr_storage dest{};
  socklen_t dest_len = 0;
  // Sized for the larger IPv6 structure, which leaves room for the IPv4 one.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr msg{};
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  if (family == Family::V4) {
    if (!to.is_v4()) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(&dest);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    const auto b = to.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    dest_len = sizeof(sockaddr_in);
    // CMSG_FIRSTHDR yields null unless the length is set first. SPACE includes tail padding and
    // LEN does not: for 12 bytes of in_pktinfo on 64-bit Linux they are 32 and 28.
    msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = ifindex;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  } else {
    if (!to.is_v6()) return false;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&dest);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    const auto b = to.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    // The kernel needs the scope to tell links apart for such addresses, ff02::fb included; for
    // others it stays 0.
    if (to.to_v6().is_link_local() || to.to_v6().is_multicast_link_local()) {
      sin6->sin6_scope_id = static_cast<std::uint32_t>(ifindex);
    }
    dest_len = sizeof(sockaddr_in6);
    msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_ifindex = static_cast<unsigned>(ifindex);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  msg.msg_name = &dest;
  msg.msg_namelen = dest_len;
  return ::sendmsg(fd, &msg, MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

}  // namespace weftline_discovery::mdns
