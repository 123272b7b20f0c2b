// The handlers of the service `Page` (rpc.proto): the read-only methods and the
// progress stream of the application's own page. The front door binds one
// PageRPC object into the method table PageMethods, beside `Service`, whose
// behaviour stays as it is.
//
//   Images         the whole registry with each image's state, in id order.
//   ListDirectory  one folder's entries (directory_listing.h); a folder that
//                  cannot be read ends the call with NOT_FOUND, PERMISSION_DENIED
//                  or FAILED_PRECONDITION and a message in words.
//   WatchImages    first every image that is waiting or compressing, then the
//                  changes as they happen. Any number of these streams may be
//                  open; each has its own queue (task/image_state.h) that the
//                  workers fill and this call's own thread drains and sends. A
//                  stream that leaves changes unsent for longer than the drop
//                  timeout ends with RESOURCE_EXHAUSTED; the work goes on.
//   ServerInfo     home folder, version, offered options, parallel workers.
//   Stop           cancels the waiting and running compressions of the given
//                  images (all when none is given); finished results stay.
//   ShowInFolder   asks the desktop's file manager to show a registered
//                  image's result, or its original while it holds none
//                  (show_in_folder.h). Takes ids, never paths: an unknown id
//                  ends with NOT_FOUND, no answering file manager with
//                  UNAVAILABLE ("no file manager answered ...").
//
// Thread safety: each method runs on its call's own thread, any number at once.
#ifndef CORE_WEB_PAGE_RPC_H_
#define CORE_WEB_PAGE_RPC_H_

#include <chrono>
#include <string_view>

#include "task/task_manager.h"
#include "web/grpc_status.h"
#include "web/method_table.h"
#include "web/rpc.pb.h"
#include "web/server_stream.h"
#include "web/show_in_folder.h"

namespace core::web {

// The version ServerInfo reports.
inline constexpr std::string_view kCoreVersion = "1.0.0";

class PageRPC {
 public:
  explicit PageRPC(task::taskManager& manager);
  // With the file manager's way in that tests fake.
  PageRPC(task::taskManager& manager, FolderShower shower)
      : manager_(&manager), shower_(std::move(shower)) {}

  task::taskManager& manager() const { return *manager_; }

  RpcReply<ImagesResponse> Images(const EmptyRequest& request);
  RpcReply<ListDirectoryResponse> ListDirectory(const ListDirectoryRequest& request);
  RpcStatus WatchImages(const EmptyRequest& request, ServerStream<ImagesEvent>& stream);
  RpcReply<ServerInfoResponse> ServerInfo(const EmptyRequest& request);
  RpcReply<SuccessResponse> Stop(const IdsRequest& request);
  RpcReply<ShowInFolderResponse> ShowInFolder(const IdsRequest& request);

 private:
  task::taskManager* manager_;  // not owned; outlives this object
  FolderShower shower_;
};

// How often an idle WatchImages stream looks whether its client has gone.
inline constexpr std::chrono::milliseconds kWatchIdleCheck{500};

// The wire value of how a compression ended.
ImageInfo::Outcome OutcomeToWire(task::Outcome outcome);

// The methods of `Page`, bound to page, which must outlive the table.
MethodTable PageMethods(PageRPC& page);

}  // namespace core::web

#endif  // CORE_WEB_PAGE_RPC_H_
