// The handlers of the seven methods of the service `Service` (messages in
// rpc.proto). The front door binds one LumoRPC object into the method table
// (method_table.h); each method runs on the thread of its call's connection,
// any number at once.
//
// Unary methods return the response message or a non-OK status. Server-
// streaming methods send on their stream and return when the call is to end;
// the status they return ends the call (OK for a normal end).
//
// The handlers work on the task manager they are given (the application
// object's, or a test's). The compression events of that manager reach the one
// current `CompressProgress` subscriber through a ProgressFeed: its callbacks are
// given to the manager when it is built, and the same feed to this object. The
// callbacks only queue an event (base/event_queue.h); the subscriber's own call
// thread sends it, so workers never wait on a client. A subscriber that leaves events unsent for
// longer than the drop timeout (given when the object is made) is dropped: its call ends with
// RESOURCE_EXHAUSTED, a WARN line says so, and the work goes on. When an older
// subscriber's call ends, the slot is emptied only if it still holds that call.
#ifndef CORE_WEB_LUMO_RPC_H_
#define CORE_WEB_LUMO_RPC_H_

#include <chrono>
#include <memory>
#include <utility>

#include "base/event_queue.h"
#include "base/global.h"
#include "base/mutex.h"
#include "img/compress.h"
#include "task/task_manager.h"
#include "web/grpc_status.h"
#include "web/rpc.pb.h"
#include "web/server_stream.h"

namespace core::web {

// How often an idle `CompressProgress` stream looks whether its client has gone.
inline constexpr std::chrono::milliseconds kProgressIdleCheck{500};

// Where a manager's compression events go: the queue of the one current
// `CompressProgress` subscriber, if any. Events raised while nobody is
// subscribed are dropped. The slot lock is a leaf (the queue's lock is taken
// under it) and is never held while anything is sent, so a subscriber that
// stops reading holds up nobody but itself. Must outlive the manager whose
// callbacks it made.
class ProgressFeed {
 public:
  using Queue = EventQueue<CompressProgressResponse>;

  // The manager's three compression callbacks: START, SUCCESS and FAILED events.
  task::CompressCallbacks Callbacks();

  // Queues message for the subscriber. One whose queue is full past its drop
  // timeout loses the slot (its call then ends), and a WARN line says so.
  void Publish(const CompressProgressResponse& message) EXCLUDES(mu_);
  // Makes queue the subscriber; the one it replaces gets no more events.
  void Subscribe(std::shared_ptr<Queue> queue) EXCLUDES(mu_);
  // Empties the slot if it still holds queue; a newer subscriber keeps it.
  void Leave(const std::shared_ptr<Queue>& queue) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::shared_ptr<Queue> slot_ GUARDED_BY(mu_);
};

class LumoRPC {
 public:
  // The subscriber's queue: its drop timeout and clock, which tests replace.
  using ProgressQueueConfig = ProgressFeed::Queue::Config;
  // `feed`: the feed whose callbacks the manager was built with (null: one of
  // this object's own, which no manager feeds). `tools`: the settings
  // CompressSync runs the encoders with (null: the defaults). Whatever is given
  // must outlive this object, as must the manager.
  explicit LumoRPC(task::taskManager& manager,
                   ProgressQueueConfig progress = DefaultProgressQueue(),
                   const img::ToolSettings* tools = nullptr, ProgressFeed* feed = nullptr)
      : manager_(&manager),
        progress_(std::move(progress)),
        tools_(tools),
        feed_(feed != nullptr ? feed : &ownFeed_) {}
  virtual ~LumoRPC() = default;

  task::taskManager& manager() const { return *manager_; }

  virtual RpcReply<SuccessResponse> Compress(const CompressRequest& request);
  virtual RpcReply<SuccessResponse> Restore(const IdsRequest& request);
  virtual RpcReply<SuccessResponse> Remove(const IdsRequest& request);
  virtual RpcReply<CompressSyncResponse> CompressSync(const CompressSyncRequest& request);

  virtual RpcStatus Include(const IncludeRequest& request,
                            ServerStream<IncludeProgressResponse>& stream);
  virtual RpcStatus CompressProgress(const EmptyRequest& request,
                                     ServerStream<CompressProgressResponse>& stream);
  // A heartbeat: one Tick with the current time in whole seconds since the
  // epoch, a second after the call starts and a second after each send, until
  // the client goes away.
  virtual RpcStatus SubscribeTick(const EmptyRequest& request, ServerStream<Tick>& stream);

 private:
  static ProgressQueueConfig DefaultProgressQueue() {
    return {.dropTimeout = global::ProgressDropTimeout};
  }

  task::taskManager* manager_;  // not owned; outlives this object
  ProgressQueueConfig progress_ = DefaultProgressQueue();
  const img::ToolSettings* tools_;  // not owned; null: the defaults
  ProgressFeed ownFeed_;
  ProgressFeed* feed_;  // ownFeed_ or the caller's
};

// The period of the progress messages of `Include`.
inline constexpr std::chrono::milliseconds kIncludeTickPeriod{50};

// The period of SubscribeTick.
inline constexpr std::chrono::seconds kTickPeriod{1};

}  // namespace core::web

#endif  // CORE_WEB_LUMO_RPC_H_
