#include "web/static_assets.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>

namespace core::web {

namespace {

struct Table {
  std::span<const StaticAsset> assets;
};
std::atomic<const Table*> g_table{nullptr};

// Every table made so far. Each stays for the life of the process (a request may
// still read an earlier one), and the list itself is never destroyed, so that a
// request served while the process exits finds its table too.
struct KeptTables {
  Mutex mu;
  std::deque<Table> tables GUARDED_BY(mu);
};

KeptTables& Kept() {
  static auto* const kept = new KeptTables;
  return *kept;
}

// A validator of the content, so that the page (which is revalidated on every
// visit) answers 304 while it has not changed.
std::string EntityTag(std::string_view data) {
  char text[40];
  std::snprintf(text, sizeof text, "\"%zx-%zx\"", data.size(), std::hash<std::string_view>{}(data));
  return text;
}

}  // namespace

void SetStaticAssets(std::span<const StaticAsset> assets) {
  KeptTables& kept = Kept();
  MutexLock lock(kept.mu);
  g_table.store(&kept.tables.emplace_back(Table{assets}));
}

void ServeStaticAsset(RequestContext& ctx, std::span<const StaticAsset> assets,
                      std::string_view name) {
  const StaticAsset* found = nullptr;
  for (const StaticAsset& a : assets) {
    if (a.name == name) found = &a;
  }
  if (found == nullptr) {
    ctx.NotFound();
    return;
  }
  const bool page = name == "index.html";
  const std::string etag = EntityTag(found->data);
  ResponseWriter& writer = ctx.writer();
  writer.AddHeader("Content-Security-Policy", kPageContentSecurityPolicy);
  writer.AddHeader("X-Content-Type-Options", "nosniff");
  writer.AddHeader("Referrer-Policy", "no-referrer");
  writer.AddHeader("Cache-Control", page ? kPageCacheControl : kAssetCacheControl);
  writer.AddHeader("ETag", etag);

  const Request& req = ctx.request();
  if (req[http::field::if_none_match] == etag) {
    ResponseHeader header{http::status::not_modified, req.version()};
    header.content_length(0);
    if (writer.WriteHeader(header)) writer.Finish();
    return;
  }
  ResponseHeader header{http::status::ok, req.version()};
  header.set(http::field::content_type, found->content_type);
  header.content_length(found->data.size());
  if (!writer.WriteHeader(header)) return;
  if (req.method() != http::verb::head && !writer.WriteChunk(found->data)) return;
  writer.Finish();
}

void AddStaticAssetRoutes(HttpRouter& router) {
  const Table* table = g_table.load();
  if (table == nullptr) return;
  std::span<const StaticAsset> assets = table->assets;
  for (http::verb verb : {http::verb::get, http::verb::head}) {
    router.Add(verb, "/",
               [assets](RequestContext& ctx) { ServeStaticAsset(ctx, assets, "index.html"); });
    router.Add(verb, "/assets/:name", [assets](RequestContext& ctx) {
      ServeStaticAsset(ctx, assets, "assets/" + ctx.Param("name"));
    });
  }
}

}  // namespace core::web
