// The page's files and the Page service through the front door, as a browser
// on the same origin reaches them.
#include "web/static_assets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/web/fake_response_writer.h"
#include "web/server.h"

namespace core::web {
namespace {

using namespace std::chrono_literals;

// The table every router built in these tests serves: the page and one bundled script, whose name
// ServeStaticAsset must match exactly.
const StaticAsset kAssets[] = {
    {"index.html", "text/html; charset=utf-8", "<!doctype html><p>page"},
    {"assets/app-12ab.js", "text/javascript; charset=utf-8", "console.log(1)"},
};

class StaticAssetsTest : public ::testing::Test {
 protected:
  StaticAssetsTest() {
    env_.cache_dir = tmp_.Join("cache");
    // No test here compresses anything, so the compressor only returns an error.
    env_.compress = [](std::string_view, std::string_view, const std::string&, const std::string&,
                       const task::CompressOptions*) { return Error::New("unused"); };
    manager_ = std::make_unique<task::taskManager>(env_, task::taskManager::Config{.parallel = 1});
    SetRouterReleaseMode(true);
    // Set before the front door is made, since only routers built after SetStaticAssets serve the
    // table.
    SetStaticAssets(kAssets);
    door_ = std::make_unique<FrontDoor>(std::make_unique<LumoRPC>(*manager_),
                                        std::make_unique<PageRPC>(*manager_));
  }
  ~StaticAssetsTest() override {
    // g_table is process-wide; an empty table still installs the routes, but every name then
    // answers 404.
    SetStaticAssets({});
    SetRouterReleaseMode(false);
  }

  std::unique_ptr<FakeResponseWriter> Serve(http::verb method, std::string target,
                                            std::string host = "127.0.0.1:8080",
                                            std::string if_none_match = "") {
    // A request as HTTP/1.1 (version 11) to target; an empty if_none_match leaves the header out,
    // so no 304 can occur.
    Request req{method, target, 11};
    req.set(http::field::host, host);
    if (!if_none_match.empty()) req.set(http::field::if_none_match, if_none_match);
    auto writer = std::make_unique<FakeResponseWriter>();
    door_->Serve({req, true, "127.0.0.1"}, *writer);
    return writer;
  }

  core::testing::TempDir tmp_;
  task::TaskEnv env_;
  std::unique_ptr<task::taskManager> manager_;
  std::unique_ptr<FrontDoor> door_;
};

TEST_F(StaticAssetsTest, PageAndAssetsCarryTheirHeaders) {
  struct Case {
    http::verb method;
    std::string target;
    std::string type, cache, body;
  };
  // The HEAD case with a query string shows that the query does not stop the asset route from
  // matching, and that HEAD still gets every header a GET gets.
  const Case cases[] = {
      {http::verb::get, "/", "text/html; charset=utf-8", "no-cache", "<!doctype html><p>page"},
      {http::verb::head, "/", "text/html; charset=utf-8", "no-cache", ""},
      {http::verb::get, "/assets/app-12ab.js", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable", "console.log(1)"},
      {http::verb::head, "/assets/app-12ab.js?v=1", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w->StatusCode(), 200);
    EXPECT_TRUE(w->finished());
    const auto& h = w->header();
    EXPECT_EQ(h[http::field::content_type], c.type);
    EXPECT_EQ(h[http::field::cache_control], c.cache);
    EXPECT_EQ(h["Content-Security-Policy"],
              "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(h["Referrer-Policy"], "no-referrer");
    // HEAD announces the length of the body it leaves out.
    const std::string full =
        c.target.starts_with("/assets") ? "console.log(1)" : "<!doctype html><p>page";
    // ServeStaticAsset sets the length from data.size() before it decides whether to skip the
    // body, so GET and HEAD agree.
    EXPECT_EQ(h[http::field::content_length], std::to_string(full.size()));
    EXPECT_EQ(w->body(), c.body);
  }

  // The page is revalidated by its tag.
  std::string etag(Serve(http::verb::get, "/")->header()[http::field::etag]);
  ASSERT_FALSE(etag.empty());
  // EntityTag depends only on the data, so the tag from the first answer matches exactly and the
  // second gets 304 with no body.
  auto again = Serve(http::verb::get, "/", "127.0.0.1:8080", etag);
  EXPECT_EQ(again->StatusCode(), 304);
  EXPECT_EQ(again->body(), "");
}

TEST_F(StaticAssetsTest, UnknownAssetsOtherMethodsAndForeignHostsAreRefused) {
  struct Case {
    http::verb method;
    std::string target, host;
    int status;
  };
  // /index.html fails because only / serves the page and the asset route prefixes assets/ to the
  // name; the ..%2F name matches no entry since names are compared whole; POST and PUT have no
  // route, as only GET and HEAD are added; localhost passes the Host check while foreign hosts get
  // 403.
  const Case cases[] = {
      {http::verb::get, "/assets/app-99.js", "127.0.0.1:8080", 404},
      {http::verb::get, "/assets/", "127.0.0.1:8080", 404},
      {http::verb::get, "/index.html", "127.0.0.1:8080", 404},
      {http::verb::get, "/assets/..%2Findex.html", "127.0.0.1:8080", 404},
      {http::verb::post, "/", "127.0.0.1:8080", 404},
      {http::verb::put, "/assets/app-12ab.js", "127.0.0.1:8080", 404},
      {http::verb::get, "/", "localhost:8080", 200},
      {http::verb::get, "/", "evil.example:8080", 403},
      {http::verb::get, "/assets/app-12ab.js", "127.0.0.1.evil.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.host);
    auto w = Serve(c.method, c.target, c.host);
    EXPECT_EQ(w->StatusCode(), c.status);
    // ServeStaticAsset returns NotFound before it adds any header, so no refused answer carries
    // the page's policy or any asset bytes.
    if (c.status != 200) {
      EXPECT_EQ(w->header()["Content-Security-Policy"], "");
      EXPECT_EQ(w->body().find("console"), std::string::npos);
    }
  }
}

// The Page service sits beside Service on the same bridge.
TEST_F(StaticAssetsTest, PageMethodsAreServedBesideService) {
  auto call = [&](std::string path) {
    Request req{http::verb::post, path, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/grpc-web+proto");
    // Five zero bytes form one gRPC-web frame: a flag byte of zero and a four-byte length of zero.
    req.body() = std::string("\0\0\0\0\0", 5);  // an empty request message
    auto writer = std::make_unique<FakeResponseWriter>();
    door_->Serve({req, true, "127.0.0.1"}, *writer);
    return writer;
  };
  auto info = call("/Page/ServerInfo");
  EXPECT_EQ(info->StatusCode(), 200);
  // gRPC status 0 is OK; 12, looked for below, is UNIMPLEMENTED.
  EXPECT_NE(info->body().find("grpc-status:0"), std::string::npos);
  EXPECT_NE(info->body().find("max_dimensions"), std::string::npos);
  auto unknown = call("/Page/Nope");
  EXPECT_NE(unknown->body().find("grpc-status:12"), std::string::npos);
  auto service = call("/Service/SubscribeTicks");
  EXPECT_NE(service->body().find("grpc-status:12"), std::string::npos);
}

}  // namespace
}  // namespace core::web
