// GET /image/:id/:type: an image's original ("original"), its thumbnail
// ("thumbnail", built on first use; the built-in placeholder when none can be
// made) or its compression result ("compressed"), served as static files.
// Bad or unknown ids, unknown types and results that do not exist yet answer
// 404 with an empty body; the reason shows only in the access log.
#ifndef CORE_WEB_IMAGE_ENDPOINT_H_
#define CORE_WEB_IMAGE_ENDPOINT_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "task/task_manager.h"
#include "web/router.h"

namespace core::web {

// Route handler of "/image/:id/:type" on the given manager.
void ServeImage(RequestContext& ctx, task::taskManager& manager);

// An unsigned decimal of at most 64 bits: digits only, leading zeros allowed.
std::optional<std::uint64_t> ParseImageId(std::string_view text);

}  // namespace core::web

#endif  // CORE_WEB_IMAGE_ENDPOINT_H_
