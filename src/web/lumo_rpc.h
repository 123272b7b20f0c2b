// The handlers of the seven methods of the service `Service` (messages in
// rpc.proto). The front door binds one LumoRPC object into the method table
// (method_table.h); each method runs on the thread of its call's connection,
// any number at once.
//
// Unary methods return the response message or a non-OK status. Server-
// streaming methods send on their stream and return when the call is to end;
// the status they return ends the call (OK for a normal end).
//
// The handlers work on one task manager: the process-wide one by default, or one
// given by a test. The compression events of that manager reach the one current
// `CompressProgress` subscriber through the callbacks that
// InstallCompressCallbacks puts into the manager.
#ifndef CORE_WEB_LUMO_RPC_H_
#define CORE_WEB_LUMO_RPC_H_

#include <chrono>

#include "task/task_manager.h"
#include "web/grpc_status.h"
#include "web/rpc.pb.h"
#include "web/server_stream.h"

namespace core::web {

class LumoRPC {
 public:
  LumoRPC();
  explicit LumoRPC(task::taskManager& manager) : manager_(&manager) {}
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

 private:
  task::taskManager* manager_;  // not owned; outlives this object
};

// Replaces the manager's three compression callbacks with ones that send START,
// SUCCESS and FAILED events to the current `CompressProgress` subscriber, if any.
// Events raised while nobody is subscribed are dropped. Call once at start-up,
// before the first compression.
void InstallCompressCallbacks(task::taskManager& manager);

// The period of the progress messages of `Include`.
inline constexpr std::chrono::milliseconds kIncludeTickPeriod{50};

// The period of SubscribeTick.
inline constexpr std::chrono::seconds kTickPeriod{1};

}  // namespace core::web

#endif  // CORE_WEB_LUMO_RPC_H_
