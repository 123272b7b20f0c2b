// The routes of the HTTP router: the page, the liveness probe and the image endpoint.
#ifndef CORE_WEB_ROUTES_H_
#define CORE_WEB_ROUTES_H_

#include "task/task_manager.h"
#include "web/router.h"

namespace core::web {

// The router with its routes installed:
//   GET|HEAD /, /assets/:name  the page (static_assets.h), when a table is set
//   GET /image/:id/:type  ServeImage (image_endpoint.h) on `images`
//   GET /info             Info
// `images` must outlive the router.
HttpRouter Router(task::taskManager& images);

// GET /info: always 200, Content-Type "application/json; charset=utf-8",
// body {"ack":true} (12 bytes, no line end).
void Info(RequestContext& ctx);

}  // namespace core::web

#endif  // CORE_WEB_ROUTES_H_
