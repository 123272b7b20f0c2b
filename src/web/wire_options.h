// The edge between the wire messages and the task layer's own types: the
// compression options of a request become task::CompressOptions here, once,
// before they go down to the registry or the pipeline.
//
// Thread safety: pure functions.
#ifndef CORE_WEB_WIRE_OPTIONS_H_
#define CORE_WEB_WIRE_OPTIONS_H_

#include "task/compress_options.h"
#include "web/rpc.pb.h"

namespace core::web {

// Every field of the message, unchanged; an absent message is the default
// instance and gives all defaults.
task::CompressOptions FromWire(const ::CompressOptions& wire);

}  // namespace core::web

#endif  // CORE_WEB_WIRE_OPTIONS_H_
