// GET /image/:id/:type: an image's original, thumbnail or compression result.
#ifndef CORE_WEB_IMAGE_ENDPOINT_H_
#define CORE_WEB_IMAGE_ENDPOINT_H_

#include "web/router.h"

namespace core::web {

// Route handler of "/image/:id/:type". Until the image registry exists it
// answers like an unknown path: 404 "404 page not found".
void Image(RequestContext& ctx);

}  // namespace core::web

#endif  // CORE_WEB_IMAGE_ENDPOINT_H_
