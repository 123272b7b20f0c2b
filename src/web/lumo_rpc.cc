#include "web/lumo_rpc.h"

#include <string>

namespace core::web {

namespace {

RpcStatus NotImplemented(std::string_view method) {
  return RpcStatus::Error(StatusCode::kUnimplemented, "method " + std::string(method) + " not implemented");
}

}  // namespace

RpcReply<SuccessResponse> LumoRPC::Compress(const CompressRequest&) { return {{}, NotImplemented("Compress")}; }

RpcReply<SuccessResponse> LumoRPC::Restore(const IdsRequest&) { return {{}, NotImplemented("Restore")}; }

RpcReply<SuccessResponse> LumoRPC::Remove(const IdsRequest&) { return {{}, NotImplemented("Remove")}; }

RpcReply<CompressSyncResponse> LumoRPC::CompressSync(const CompressSyncRequest&) {
  return {{}, NotImplemented("CompressSync")};
}

RpcStatus LumoRPC::Include(const IncludeRequest&, ServerStream<IncludeProgressResponse>&) {
  return NotImplemented("Include");
}

RpcStatus LumoRPC::CompressProgress(const EmptyRequest&, ServerStream<CompressProgressResponse>&) {
  return NotImplemented("CompressProgress");
}

RpcStatus LumoRPC::SubscribeTick(const EmptyRequest&, ServerStream<Tick>& stream) {
  // A fresh period after every send, so the spacing is a second plus the send.
  while (!stream.WaitDone(kTickPeriod)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    Tick tick;
    tick.set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    stream.Send(tick);  // a failed send shows up as the context's end
  }
  return RpcStatus::Ok();
}

}  // namespace core::web
