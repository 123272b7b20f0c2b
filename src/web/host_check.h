// Which Host header values the server accepts.
//
// A web page whose host name resolves to 127.0.0.1 reaches this server as its
// own origin, so the browser's cross-origin rules would not stop it from
// driving the API (DNS rebinding). Such a request still names the page's host
// in its Host header; only loopback names are accepted.
#ifndef CORE_WEB_HOST_CHECK_H_
#define CORE_WEB_HOST_CHECK_H_

#include <string_view>

namespace core::web {

// True for "127.0.0.1", "localhost" (any letter case) and "[::1]", each alone or
// followed by ":<port>" (1 to 5 digits).
bool IsLoopbackHost(std::string_view host);

}  // namespace core::web

#endif  // CORE_WEB_HOST_CHECK_H_
