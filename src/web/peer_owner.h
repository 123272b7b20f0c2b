// Who is on the other end of a loopback connection: the user id that owns the
// connecting socket, as the kernel reports it, and the policy that admits only
// the server's own user (plus any the owner allowed on purpose).
//
// The lookup asks the kernel's socket-diagnostics interface (NETLINK_SOCK_DIAG,
// inet_diag) for the one TCP socket whose local end is the peer's address and
// port and whose remote end is ours. That is an exact lookup in the kernel's
// connection table: its cost does not grow with the number of open sockets,
// nothing is parsed from text, and it answers for IPv4 and IPv6 alike. (The
// alternative, /proc/net/tcp, lists every socket of the machine as text and
// would have to be read whole for each connection.)
//
// Thread safety: LoopbackPeerUid is reentrant; PeerPolicy::Admit may be called
// from any number of connection threads at once.
#ifndef CORE_WEB_PEER_OWNER_H_
#define CORE_WEB_PEER_OWNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace core::web {

class Socket;

// The user id owning the socket at the other end of `socket`, which must be a
// connection accepted on this machine. An error when the kernel does not know
// the peer (it is gone already, or it is not a local socket) or cannot be asked.
Result<std::uint32_t> LoopbackPeerUid(const Socket& socket);

// The user id this process runs as (its effective user id).
std::uint32_t ProcessUid();

// One refused-peer WARN line per user id per kRefusalLogInterval at most; the
// refusals in between are counted into the next line.
inline constexpr std::chrono::seconds kRefusalLogInterval{60};

class PeerPolicy {
 public:
  using Lookup = std::function<Result<std::uint32_t>(const Socket&)>;
  using Clock = std::chrono::steady_clock;

  // Admits connections whose socket belongs to `owner` or to one of `allowed`.
  PeerPolicy(std::uint32_t owner, std::vector<std::uint32_t> allowed,
             Lookup lookup = LoopbackPeerUid);

  // True when `socket`'s peer may be served. A peer whose owner cannot be
  // found is refused. Each refusal is logged (rate limited, see above) with the
  // peer's user id and address.
  bool Admit(const Socket& socket) const EXCLUDES(mu_);

 private:
  void LogRefusal(std::int64_t uid, const std::string& address, const std::string& why) const
      EXCLUDES(mu_);

  struct Logged {
    Clock::time_point last;
    int suppressed = 0;
  };

  const std::uint32_t owner_;
  const std::vector<std::uint32_t> allowed_;
  const Lookup lookup_;
  mutable Mutex mu_;
  // Per refused user id (-1: the owner could not be found): when it was last logged.
  mutable std::map<std::int64_t, Logged> logged_ GUARDED_BY(mu_);
};

}  // namespace core::web

#endif  // CORE_WEB_PEER_OWNER_H_
