/*
 * Copies each field of the wire options into task::CompressOptions.
 */
#include "web/wire_options.h"

namespace core::web {

task::CompressOptions FromWire(const ::CompressOptions& wire) {
  task::CompressOptions options;
  options.output_dir = wire.output_dir();
  options.format = wire.format();
  options.targetSize = wire.targetsize();
  options.targetWidth = wire.targetwidth();
  options.targetHeight = wire.targetheight();
  options.quality = wire.quality();
  options.lossless = wire.lossless();
  options.metadata = wire.metadata();
  // An absent keep_dates means true; only an explicit false turns it off.
  options.keep_dates = !wire.has_keep_dates() || wire.keep_dates();
  return options;
}

}  // namespace core::web
