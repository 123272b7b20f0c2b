// The handlers of the seven methods of the service `Service` (messages in
// rpc.proto). The front door binds one LumoRPC object into the method table
// (method_table.h); each method runs on the thread of its call's connection,
// any number at once.
//
// Unary methods return the response message or a non-OK status. Server-
// streaming methods send on their stream and return when the call is to end;
// the status they return ends the call (OK for a normal end).
//
// `SubscribeTick` is complete. The other six answer UNIMPLEMENTED until their
// handlers are written.
#ifndef CORE_WEB_LUMO_RPC_H_
#define CORE_WEB_LUMO_RPC_H_

#include <chrono>

#include "web/grpc_status.h"
#include "web/rpc.pb.h"
#include "web/server_stream.h"

namespace core::web {

class LumoRPC {
 public:
  virtual ~LumoRPC() = default;

  virtual RpcReply<SuccessResponse> Compress(const CompressRequest& request);
  virtual RpcReply<SuccessResponse> Restore(const IdsRequest& request);
  virtual RpcReply<SuccessResponse> Remove(const IdsRequest& request);
  virtual RpcReply<CompressSyncResponse> CompressSync(const CompressSyncRequest& request);

  virtual RpcStatus Include(const IncludeRequest& request, ServerStream<IncludeProgressResponse>& stream);
  virtual RpcStatus CompressProgress(const EmptyRequest& request,
                                     ServerStream<CompressProgressResponse>& stream);
  // A heartbeat: one Tick with the current time in whole seconds since the
  // epoch, a second after the call starts and a second after each send, until
  // the client goes away.
  virtual RpcStatus SubscribeTick(const EmptyRequest& request, ServerStream<Tick>& stream);
};

// The period of SubscribeTick.
inline constexpr std::chrono::seconds kTickPeriod{1};

}  // namespace core::web

#endif  // CORE_WEB_LUMO_RPC_H_
