#include "web/routes.h"

#include "web/image_endpoint.h"
#include "web/static_assets.h"

namespace core::web {

HttpRouter Router() {
  HttpRouter router;
  AddStaticAssetRoutes(router);
  router.Add(http::verb::get, "/image/:id/:type", Image);
  router.Add(http::verb::get, "/info", Info);
  return router;
}

void Info(RequestContext& ctx) {
  ctx.String(http::status::ok, "application/json; charset=utf-8", R"({"ack":true})");
}

}  // namespace core::web
