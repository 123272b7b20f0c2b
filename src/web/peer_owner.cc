/*
 * Finds which local user owns the other end of a loopback TCP connection by asking the kernel's
 * socket-diagnostics netlink interface, and uses that to admit or refuse connections.
 * LoopbackPeerUid reads both ends' addresses, sends one lookup keyed by those addresses and ports,
 * and takes the uid from the single reply. PeerPolicy calls its injected lookup, admits the
 * owner's uid or any listed uid, and logs each refusal, rate-limited per uid under a mutex.
 */
#include "web/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/strfmt.h"
#include "web/socket.h"

namespace core::web {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  // A negative value means there is nothing to close, which is what a failed socket() call leaves
  // here.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error Errno(std::string_view what, int errnum) {
  return Error::FromErrno(errnum, Sprintf("peer owner: %s", what));
}

// Fills the request's socket id from one end's address: `src` is the peer's
// socket (its local end), `dst` ours.
void FillId(inet_diag_sockid& id, const sockaddr_storage& src, const sockaddr_storage& dst) {
  // The caller has already checked that the family is AF_INET or AF_INET6, so anything other than
  // IPv4 is read as IPv6. Ports and addresses are copied in network byte order, as the kernel
  // expects them.
  if (src.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(src);
    const auto& d = reinterpret_cast<const sockaddr_in&>(dst);
    id.idiag_sport = s.sin_port;
    id.idiag_dport = d.sin_port;
    std::memcpy(id.idiag_src, &s.sin_addr, sizeof s.sin_addr);
    std::memcpy(id.idiag_dst, &d.sin_addr, sizeof d.sin_addr);
  } else {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(src);
    const auto& d = reinterpret_cast<const sockaddr_in6&>(dst);
    id.idiag_sport = s.sin6_port;
    id.idiag_dport = d.sin6_port;
    std::memcpy(id.idiag_src, &s.sin6_addr, sizeof s.sin6_addr);
    std::memcpy(id.idiag_dst, &d.sin6_addr, sizeof d.sin6_addr);
  }
  // Interface 0 and no cookie make the kernel match on addresses and ports alone.
  id.idiag_if = 0;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

}  // namespace

Result<std::uint32_t> LoopbackPeerUid(const Socket& socket) {
  sockaddr_storage ours{};
  sockaddr_storage peer{};
  socklen_t ours_len = sizeof ours;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(socket.native_handle(), reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0)
    return {0, Errno("getsockname", errno)};
  if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return {0, Errno("getpeername", errno)};
  // FillId picks its casts from the peer's family, so both ends must share one IP family.
  if (peer.ss_family != ours.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return {0, Error::New("peer owner: not a TCP/IP connection")};

  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return {0, Errno("netlink socket", errno)};

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks the one socket up by its addresses and ports.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the socket is found whatever TCP state it is in.
  request.body.idiag_states = ~0U;
  // The peer comes first: the record asked for is the peer's own socket, whose local end is the
  // peer address.
  FillId(request.body.id, peer, ours);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return {0, Errno("netlink send", errno)};

  // One answer: the socket's record, or an error message.
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  ssize_t n;
  do {
    n = ::recv(nl.fd, answer.data(), answer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, Errno("netlink receive", errno)};
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
  auto left = static_cast<unsigned>(n);
  // NLMSG_OK checks that the header fits in the n bytes received and that its stated length does
  // not run past them.
  if (!NLMSG_OK(header, left)) return {0, Error::New("peer owner: short answer from the kernel")};
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof *err))
      return {0, Error::New("peer owner: short error from the kernel")};
    // The kernel stores a negated errno in this field, so it is flipped back before it is
    // reported.
    return {0, Errno("lookup", -err->error)};
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return {0, Error::New("peer owner: unexpected answer from the kernel")};
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The kernel answered for the socket asked about; checked all the same.
  if (msg->id.idiag_sport != request.body.id.idiag_sport ||
      msg->id.idiag_dport != request.body.id.idiag_dport)
    return {0, Error::New("peer owner: the kernel answered for another socket")};
  // A socket that its owner has closed belongs to no file any more, and the
  // kernel reports closed sockets in TIME_WAIT as root's: such a peer is nobody's.
  if (msg->idiag_inode == 0) return {0, Error::New("peer owner: the peer has closed its socket")};
  return {msg->idiag_uid, Error()};
}

std::uint32_t ProcessUid() { return ::geteuid(); }

PeerPolicy::PeerPolicy(std::uint32_t owner, std::vector<std::uint32_t> allowed, Lookup lookup)
    : owner_(owner), allowed_(std::move(allowed)), lookup_(std::move(lookup)) {}

// Any lookup error refuses the connection and is logged under uid -1. A known uid is admitted only
// if it equals the owner's or appears in the allowed list.
bool PeerPolicy::Admit(const Socket& socket) const {
  auto [uid, err] = lookup_(socket);
  if (err) {
    LogRefusal(-1, socket.PeerAddress(), err.text());
    return false;
  }
  if (uid == owner_ || std::find(allowed_.begin(), allowed_.end(), uid) != allowed_.end())
    return true;
  LogRefusal(uid, socket.PeerAddress(), "not this server's user");
  return false;
}

void PeerPolicy::LogRefusal(std::int64_t uid, const std::string& address,
                            const std::string& why) const {
  int suppressed = 0;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = Clock::now();
    auto [it, fresh] = logged_.try_emplace(uid);
    // The first refusal for a uid always logs. Later ones within kRefusalLogInterval only count.
    // For example, four refusals close together log once, and the next refusal after the interval
    // logs with "(and 3 more …)" and resets the count. All failed lookups share the key -1.
    if (!fresh && now - it->second.last < kRefusalLogInterval) {
      ++it->second.suppressed;
      return;
    }
    suppressed = it->second.suppressed;
    it->second = {now, 0};
  }
  // The line is built and written outside the lock, using the count taken while the lock was held.
  const std::string who = uid < 0 ? std::string("an unknown user") : Sprintf("uid %v", uid);
  std::string line = Sprintf("refused a connection from %s at %s: %s", who, address, why);
  if (suppressed > 0) line += Sprintf(" (and %v more since the last such line)", suppressed);
  log::Warnf("%v", line);
}

}  // namespace core::web
