/*
 * Drives HttpRouter only through Serve with a fake writer, then checks the status, body and
 * headers written. It covers pattern parameters, escapes, trailing-slash redirects, recovery from
 * throwing handlers, the access-log format and the printed route table. The fixture sends log
 * lines into log_ and turns on release mode so that Add prints nothing; TearDown restores both.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log.h"
#include "testing/web/fake_response_writer.h"

namespace core::web {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetWriterForTest([this](const std::string& line) { log_ += line; });
    SetRouterReleaseMode(true);
  }
  void TearDown() override {
    log::SetWriterForTest(nullptr);
    SetRouterReleaseMode(false);
  }

  // Routes one request and returns what was written.
  std::unique_ptr<FakeResponseWriter> Serve(http::verb method, std::string target) {
    // Beast encodes HTTP/1.1 as version 11.
    Request req{method, target, 11};
    auto writer = std::make_unique<FakeResponseWriter>();
    // The client address given here is what the access log prints, which the log test below looks
    // for.
    router_.Serve({req, true, "127.0.0.1"}, *writer);
    return writer;
  }

  HttpRouter router_;
  std::string log_;
};

TEST_F(RouterTest, MatchesPatternsWithParameters) {
  router_.Add(http::verb::get, "/image/:id/:type", [](RequestContext& ctx) {
    ctx.String(http::status::ok, "text/plain",
               ctx.Param("id") + "|" + ctx.Param("type") + "|" + ctx.Param("x"));
  });
  router_.Add(http::verb::get, "/info",
              [](RequestContext& ctx) { ctx.String(http::status::ok, "text/plain", "i"); });
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {http::verb::get, "/image/12/thumbnail", 200, "12|thumbnail|"},
      {http::verb::get, "/image/12/thumbnail?size=3", 200, "12|thumbnail|"},
      {http::verb::get, "/image/a%20b/c%2Fd", 200, "a b|c/d|"},
      {http::verb::get, "/info", 200, "i"},
      {http::verb::get, "/image//original", 404, "404 page not found"},
      {http::verb::get, "/image/1/", 404, "404 page not found"},
      {http::verb::get, "/image/1/2/3", 404, "404 page not found"},
      {http::verb::get, "/Info", 404, "404 page not found"},
      {http::verb::get, "/", 404, "404 page not found"},
      {http::verb::get, "*", 404, "404 page not found"},
      {http::verb::post, "/info", 404, "404 page not found"},
      {http::verb::head, "/info", 404, "404 page not found"},
      {http::verb::delete_, "/image/1/2", 404, "404 page not found"},
      {http::verb::get, "/bad%zzescape", 400, "400 Bad Request"},
      {http::verb::get, "/bad%2", 400, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w->StatusCode(), c.status);
    EXPECT_EQ(w->body(), c.body);
    if (c.status == 404) {
      EXPECT_EQ(w->header()[http::field::content_type], "text/plain");
    }
  }
}

TEST_F(RouterTest, RedirectsATrailingSlashWithinTheSameMethod) {
  auto ok = [](RequestContext& ctx) { ctx.Status(http::status::ok); };
  router_.Add(http::verb::get, "/info", ok);
  router_.Add(http::verb::post, "/submit", ok);
  router_.Add(http::verb::get, "/dir/", ok);
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {http::verb::get, "/info/", 301, "/info"},
      {http::verb::get, "/info/?a=1&b", 301, "/info?a=1&b"},
      {http::verb::get, "/dir", 301, "/dir/"},
      {http::verb::post, "/submit/", 307, "/submit"},
      {http::verb::post, "/info/", 404, ""},
      {http::verb::head, "/info/", 404, ""},
      {http::verb::get, "/info//", 404, ""},
      {http::verb::get, "/info%2F", 404, ""},  // the slash is part of the name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w->StatusCode(), c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(w->header()[http::field::location], c.location);
    }
  }
}

TEST_F(RouterTest, RecoversFromAFailingHandler) {
  router_.Add(http::verb::get, "/boom",
              [](RequestContext&) -> void { throw std::runtime_error("kaputt"); });
  router_.Add(http::verb::get, "/late", [](RequestContext& ctx) {
    ResponseHeader h{http::status::ok, 11};
    ctx.writer().WriteHeader(h);
    throw std::runtime_error("after the header");
  });
  ::testing::internal::CaptureStderr();
  auto boom = Serve(http::verb::get, "/boom");
  auto late = Serve(http::verb::get, "/late");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom->StatusCode(), 500);
  EXPECT_EQ(boom->body(), "");
  EXPECT_EQ(late->StatusCode(), 200);  // already sent; the connection ends it
  // The handler threw after the header, so Finish was never called on the writer.
  EXPECT_FALSE(late->finished());
  EXPECT_NE(err.find("GET /boom: kaputt"), std::string::npos) << err;
  EXPECT_NE(err.find("GET /late: after the header"), std::string::npos) << err;
  // The access-log line is still written for the failed request, with the 500 it got.
  EXPECT_NE(log_.find("| 500 |"), std::string::npos) << log_;
}

TEST_F(RouterTest, AccessLogListsAttachedErrors) {
  router_.Add(http::verb::get, "/info", [](RequestContext& ctx) {
    ctx.AddError("first");
    ctx.AddError("second: 100%");
    ctx.Status(http::status::not_found);
  });
  Serve(http::verb::get, "/info?x=1");
  // One request line, then the errors numbered from 1 in two digits.
  std::size_t first_end = log_.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string first = log_.substr(0, first_end);
  EXPECT_NE(first.find("| 404 |"), std::string::npos) << first;
  EXPECT_NE(first.find("127.0.0.1"), std::string::npos) << first;
  // "%-7s" pads the method to seven characters, and one more space separates it from the target.
  EXPECT_NE(first.find("GET     /info?x=1"), std::string::npos) << first;
  // The '%' in "100%" comes through as is, because the error text is a Sprintf argument and not
  // part of the format.
  EXPECT_EQ(log_.substr(first_end + 1), "Error #01: first\nError #02: second: 100%\n");
}

TEST_F(RouterTest, VerboseModePrintsTheRouteTable) {
  SetRouterReleaseMode(false);
  HttpRouter verbose;
  verbose.Add(http::verb::get, "/info", [](RequestContext&) {});
  // The route is printed with the same seven-character method padding as the access log.
  EXPECT_EQ(log_, "[router] GET     /info\n");
  // Switching back to release mode silences Add for the router built after it.
  SetRouterReleaseMode(true);
  log_.clear();
  HttpRouter quiet;
  quiet.Add(http::verb::get, "/info", [](RequestContext&) {});
  EXPECT_EQ(log_, "");
}

}  // namespace
}  // namespace core::web
