// The files of the application's own page, embedded into the executable at
// build time, and their routes:
//   GET|HEAD /                The page (index.html), "Cache-Control: no-cache".
//   GET|HEAD /assets/:name    A bundled file. Its name carries a hash of its
//                             content, so it is cached for a year as immutable.
// Every answer carries the page's Content-Security-Policy, "nosniff" and
// "no-referrer"; an unknown asset gets the router's 404. The Host check of the
// front door (server.h) applies to these routes as to every other.
//
// Thread safety: the table is set once at start-up, before any router is built,
// and read-only afterwards.
#ifndef CORE_WEB_STATIC_ASSETS_H_
#define CORE_WEB_STATIC_ASSETS_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "web/router.h"

namespace core::web {

// One embedded file. name is its path below the page's folder: "index.html"
// or "assets/<name>".
struct StaticAsset {
  std::string_view name;
  std::string_view content_type;
  std::string_view data;
};

// The headers of every page and asset answer. No other page may frame ours
// (the front door also sends "X-Frame-Options: DENY" for older browsers).
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kPageCacheControl = "no-cache";
inline constexpr std::string_view kAssetCacheControl = "public, max-age=31536000, immutable";

// The files built from ui/ (generated at build time; linked into the core executable only).
std::span<const StaticAsset> EmbeddedUiAssets();

// Sets the table that routers built afterwards serve; the table must live as
// long as the process. Without it the page's routes are not installed.
void SetStaticAssets(std::span<const StaticAsset> assets);

// Installs the page's routes for the table set by SetStaticAssets, if any.
void AddStaticAssetRoutes(HttpRouter& router);

// The route handler for one file of table, found by its name; 404 when absent.
void ServeStaticAsset(RequestContext& ctx, std::span<const StaticAsset> assets,
                      std::string_view name);

}  // namespace core::web

#endif  // CORE_WEB_STATIC_ASSETS_H_
