// The one place that includes Boost.Beast. With g++ 12 in C++20 mode the Boost
// 1.74 headers need <utility> to be included before them.
#ifndef CORE_WEB_BEAST_H_
#define CORE_WEB_BEAST_H_

#include <utility>

// Beast's string_view is std::string_view, so its texts mix with ours.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

// GCC 12 with sanitizers reports boost::optional inside Beast's parser as
// "may be used uninitialized"; the warning is a known false positive of that
// combination, so it is silenced for these headers only.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace core::web {

namespace http = boost::beast::http;
namespace net = boost::asio;
using ErrorCode = boost::system::error_code;

// One HTTP request as it arrived, body included.
using Request = http::request<http::string_body>;
// A complete response with its body.
using Response = http::response<http::string_body>;
// The header of a response whose body follows in pieces.
using ResponseHeader = http::response<http::empty_body>;

}  // namespace core::web

#endif  // CORE_WEB_BEAST_H_
