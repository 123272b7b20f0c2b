/*
 * Builds the HTTP router by installing the static asset routes, the image route bound to one task
 * manager, and the fixed /info answer.
 */
#include "web/routes.h"

#include "web/image_endpoint.h"
#include "web/static_assets.h"

namespace core::web {

HttpRouter Router(task::taskManager& images) {
  HttpRouter router;
  AddStaticAssetRoutes(router);
  // The lambda binds the shared manager so ServeImage fits the router's one-argument handler
  // shape.
  router.Add(http::verb::get, "/image/:id/:type",
             [&images](RequestContext& ctx) { ServeImage(ctx, images); });
  router.Add(http::verb::get, "/info", Info);
  return router;
}

void Info(RequestContext& ctx) {
  ctx.String(http::status::ok, "application/json; charset=utf-8", R"({"ack":true})");
}

}  // namespace core::web
