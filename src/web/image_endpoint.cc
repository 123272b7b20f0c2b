/*
 * Serves one image file chosen by the route's id and type. ServeImage parses the id, looks the
 * image up in the manager, then serves its original, its thumbnail (or the built-in placeholder
 * with 200) or its compression result. Every refusal goes through notFound, which records the
 * reason on the context and answers 404.
 */
#include "web/image_endpoint.h"

#include <charconv>

#include "base/log.h"
#include "web/assets.h"
#include "web/file_response.h"

namespace core::web {

std::optional<std::uint64_t> ParseImageId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Only digits pass, so "-1", "+1" or a space are refused here before from_chars sees them.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The digit check leaves overflow as the only failure: "18446744073709551616" (2^64) yields
  // result_out_of_range.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;  // over 64 bits
  return id;
}

void ServeImage(RequestContext& ctx, task::taskManager& manager) {
  auto notFound = [&ctx](const char* why) {
    ctx.AddError(why);
    ctx.Status(http::status::not_found);
  };
  const std::optional<std::uint64_t> id = ParseImageId(ctx.Param("id"));
  // A malformed id returns before the log line below, so it leaves no "image:" entry.
  if (!id) return notFound("image not found");
  const std::string& type = ctx.Param("type");
  log::Infof("image: %v %v", type, *id);

  std::shared_ptr<task::TaskImage> image = manager.GetImage(*id);
  if (!image) return notFound("image not found");

  if (type == "original") return ServeFile(ctx, image->OriginalImagePath());
  if (type == "thumbnail") {
    auto [path, err] = image->ThumbnailImagePath();
    if (!err) return ServeFile(ctx, path);
    log::Warnf("thumbnail %s %s", image->OriginalImagePath(), err);
    auto [png, ferr] = FSByte("/no-thumbnail.png");
    if (ferr) throw std::runtime_error("placeholder: " + ferr.text());  // the router answers 500
    return ctx.String(http::status::ok, "image/png", std::move(png));
  }
  if (type == "compressed") {
    // One reading of the record: a restore in between must not make it serve
    // the path of a result that is gone (or, in place, the original).
    const std::string result = image->CompressedImagePath();
    if (result.empty()) return notFound("image not compressed");
    return ServeFile(ctx, result);
  }
  notFound("unknown image type");
}

}  // namespace core::web
