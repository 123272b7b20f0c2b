#include "web/image_endpoint.h"

namespace core::web {

void Image(RequestContext& ctx) { ctx.NotFound(); }

}  // namespace core::web
