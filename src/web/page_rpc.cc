/*
 * Implements the handlers of `Page` over a task manager and a FolderShower, and binds them into a
 * method table. Registry snapshots and change events become wire messages through Fill, which
 * repairs the path, error and result-path text with MakeUtf8Valid. Listing failures and
 * show-in-folder failures become gRPC status codes. WatchImages is the one long-lived call: it
 * owns a watcher of the image states and loops until the watcher drops it or its client leaves.
 */
#include "web/page_rpc.h"

#include <string>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/subprocess.h"
#include "task/util.h"
#include "web/directory_listing.h"

namespace core::web {

namespace {

// Maps task states one-to-one onto the wire enum; the trailing return only runs for a value
// outside the enumerators, which is reported as IDLE.
ImageInfo::State ToProto(task::ImageState state) {
  switch (state) {
    case task::ImageState::kIdle:
      return ImageInfo::IDLE;
    case task::ImageState::kWaiting:
      return ImageInfo::WAITING;
    case task::ImageState::kCompressing:
      return ImageInfo::COMPRESSING;
    case task::ImageState::kCompressed:
      return ImageInfo::COMPRESSED;
    case task::ImageState::kFailed:
      return ImageInfo::FAILED;
    case task::ImageState::kRestored:
      return ImageInfo::RESTORED;
  }
  return ImageInfo::IDLE;
}

// Copies one image status into its wire message. Width and height are copied as stored: the test's
// probe gives 600 x 300 with orientation 6 and the page receives 300 x 600, so any swap is made
// before this point.
void Fill(const task::ImageStatus& s, ImageInfo* info) {
  info->set_id(s.id);
  // Text from the file system or tools may hold any bytes; the test error "broken \xFE encoder"
  // reads back as "broken ? encoder".
  info->set_path(task::MakeUtf8Valid(s.path));
  info->set_original_size(s.originalSize);
  info->set_compressed_size(s.compressedSize);
  info->set_state(ToProto(s.state));
  info->set_error(task::MakeUtf8Valid(s.error));
  info->set_format(s.format);
  info->set_width(s.width);
  info->set_height(s.height);
  // Orientation is 0 where nothing could be probed, as for the PNG in the Images test.
  info->set_orientation(static_cast<std::uint32_t>(s.orientation));
  info->set_compressed_width(s.compressedWidth);
  info->set_compressed_height(s.compressedHeight);
  info->set_outcome(OutcomeToWire(s.outcome));
  info->set_result_path(task::MakeUtf8Valid(s.resultPath));
}

// Copies the repeated ids into a vector; an empty request yields an empty vector, which Stop
// passes on as is.
std::vector<std::uint64_t> Ids(const IdsRequest& request) {
  return {request.ids().begin(), request.ids().end()};
}

// The status code for a folder that cannot be listed, from the error's text.
StatusCode ListingStatus(const std::string& text) {
  // Matched on the end of the text because a listing error ends with the system error's words, as
  // in "cannot read folder /x: no such file or directory"; other texts, such as "not a folder:
  // ..." or "not an absolute path: ...", fall to FAILED_PRECONDITION.
  if (text.ends_with("no such file or directory")) return StatusCode::kNotFound;
  if (text.ends_with("permission denied")) return StatusCode::kPermissionDenied;
  return StatusCode::kFailedPrecondition;
}

}  // namespace

// One wire value per task outcome. Different task errors can already share an outcome before this
// point: the tests see EACCES and EROFS both arrive as FAILED_PERMISSION. A value outside the
// enumerators falls to FAILED_OTHER.
ImageInfo::Outcome OutcomeToWire(task::Outcome outcome) {
  using task::Outcome;
  switch (outcome) {
    case Outcome::kNone:
      return ImageInfo::OUTCOME_NONE;
    case Outcome::kKeptOptimal:
      return ImageInfo::KEPT_OPTIMAL;
    case Outcome::kAlreadyCompressed:
      return ImageInfo::ALREADY_COMPRESSED;
    case Outcome::kStopped:
      return ImageInfo::STOPPED;
    case Outcome::kFailedMissing:
      return ImageInfo::FAILED_MISSING;
    case Outcome::kFailedPermission:
      return ImageInfo::FAILED_PERMISSION;
    case Outcome::kFailedChanged:
      return ImageInfo::FAILED_CHANGED;
    case Outcome::kFailedUnsupported:
      return ImageInfo::FAILED_UNSUPPORTED;
    case Outcome::kFailedDamaged:
      return ImageInfo::FAILED_DAMAGED;
    case Outcome::kFailedEncoder:
      return ImageInfo::FAILED_ENCODER;
    case Outcome::kFailedTimedOut:
      return ImageInfo::FAILED_TIMED_OUT;
    case Outcome::kFailedNoSpace:
      return ImageInfo::FAILED_NO_SPACE;
    case Outcome::kFailedExists:
      return ImageInfo::FAILED_EXISTS;
    case Outcome::kFailedBusy:
      return ImageInfo::FAILED_BUSY;
    case Outcome::kFailedTargetSize:
      return ImageInfo::FAILED_TARGET_SIZE;
    case Outcome::kFailedOther:
      return ImageInfo::FAILED_OTHER;
  }
  return ImageInfo::FAILED_OTHER;
}

// Delegates to the two-argument constructor with a FolderShower built on the default process
// runner and a FindOnPath lookup over the real file system; tests use the other constructor to
// script both.
PageRPC::PageRPC(task::taskManager& manager)
    : PageRPC(manager, FolderShower(DefaultProcessRunner(), FindOnPath(RealFileSystem()))) {}

RpcReply<ImagesResponse> PageRPC::Images(const EmptyRequest&) {
  RpcReply<ImagesResponse> reply;
  // Works on a snapshot, so images added or removed during the call don't change this response;
  // the snapshot's order is the response order, which the tests see as id order.
  std::vector<task::ImageStatus> all = manager_->States().Snapshot();
  // Reserve avoids regrowing the repeated field one image at a time; the count is cast to the int
  // the protobuf API takes.
  reply.response.mutable_images()->Reserve(static_cast<int>(all.size()));
  for (const task::ImageStatus& s : all) Fill(s, reply.response.add_images());
  return reply;
}

RpcReply<ListDirectoryResponse> PageRPC::ListDirectory(const ListDirectoryRequest& request) {
  RpcReply<ListDirectoryResponse> reply;
  // The listing is only read when no error is set.
  auto [listing, err] = ListFolder(request.path());
  if (err) {
    // The message is made valid UTF-8 once and used both to choose the code and as the status
    // message.
    const std::string text = task::MakeUtf8Valid(err.text());
    reply.status = RpcStatus::Error(ListingStatus(text), text);
    return reply;
  }
  reply.response.set_path(task::MakeUtf8Valid(listing.path));
  reply.response.set_parent(task::MakeUtf8Valid(listing.parent));
  for (const DirectoryEntryInfo& e : listing.entries) {
    DirectoryEntry* out = reply.response.add_entries();
    out->set_name(task::MakeUtf8Valid(e.name));
    out->set_is_dir(e.isDir);
    out->set_size(e.size);
    out->set_is_image(e.isImage);
    out->set_is_link(e.isLink);
  }
  return reply;
}

RpcStatus PageRPC::WatchImages(const EmptyRequest&, ServerStream<ImagesEvent>& stream) {
  // The watcher is made before the stream opens, and the unique_ptr ends it on every return path
  // below.
  std::unique_ptr<task::ImageWatcher> watcher = manager_->States().Watch();
  stream.Open();
  task::ImagesChange change;
  // Exits in three ways: the watcher drops this stream, the client is found gone while idle, or a
  // send fails. A stream that keeps up and whose client never leaves runs on.
  for (;;) {
    // Next waits up to kWatchIdleCheck for a change; with none it returns kTimeout, the only
    // moment the loop looks for a departed client.
    switch (watcher->Next(kWatchIdleCheck, &change)) {
      case task::ImageWatcher::Wake::kDropped:
        // RESOURCE_EXHAUSTED, not OK, so the client can tell a drop apart from a normal end.
        return RpcStatus::Error(
            StatusCode::kResourceExhausted,
            "this progress stream was dropped: it did not take its changes in time");
      case task::ImageWatcher::Wake::kTimeout:
        // A zero timeout only polls: a departed client ends the call with OK; otherwise the loop
        // waits for the next change.
        if (stream.WaitDone(std::chrono::milliseconds(0))) return RpcStatus::Ok();
        break;
      case task::ImageWatcher::Wake::kChange: {
        ImagesEvent event;
        // One event carries every image changed since the last Next plus the removed ids; either
        // part may be empty, as when a Remove yields an event with no images and one removed id.
        event.mutable_images()->Reserve(static_cast<int>(change.images.size()));
        for (const task::ImageStatus& s : change.images) Fill(s, event.add_images());
        for (std::uint64_t id : change.removed) event.add_removed(id);
        // A failed send means the client has gone.
        if (!stream.Send(event)) return RpcStatus::Ok();
        break;
      }
    }
  }
}

RpcReply<ServerInfoResponse> PageRPC::ServerInfo(const EmptyRequest&) {
  RpcReply<ServerInfoResponse> reply;
  // The same folder an empty ListDirectory path opens; the test sets HOME and sees it in both.
  reply.response.set_home(task::MakeUtf8Valid(HomeFolder()));
  reply.response.set_version(std::string(kCoreVersion));
  // A fixed list in a fixed order; ServerInfoNamesHomeFeaturesAndWorkers compares it element by
  // element.
  for (const char* feature : {"output_dir", "webp_lossy", "webp_lossless", "target_size",
                              "max_dimensions", "quality", "lossless", "metadata", "keep_dates"}) {
    reply.response.add_features(feature);
  }
  // The manager's configured worker count, e.g. 1 for Config{.parallel = 1}.
  reply.response.set_workers(static_cast<std::uint32_t>(manager_->parallel()));
  return reply;
}

RpcReply<SuccessResponse> PageRPC::Stop(const IdsRequest& request) {
  // ShortDebugString puts the requested ids on one log line.
  log::Println("Stop " + request.ShortDebugString());
  // The reply is success whatever ids were given, including unknown ones.
  manager_->StopCompressing(Ids(request));
  RpcReply<SuccessResponse> reply;
  reply.response.set_success(true);
  return reply;
}

RpcReply<ShowInFolderResponse> PageRPC::ShowInFolder(const IdsRequest& request) {
  RpcReply<ShowInFolderResponse> reply;
  // Only the first id is used; further ids are ignored, and an empty list is refused before the
  // manager is asked.
  if (request.ids().empty()) {
    reply.status = RpcStatus::Error(StatusCode::kInvalidArgument, "no image was named");
    return reply;
  }
  const std::uint64_t id = request.ids(0);
  // Null for an id the manager does not hold; nothing runs then, as the test checks with id 999.
  std::shared_ptr<task::TaskImage> image = manager_->GetImage(id);
  if (image == nullptr) {
    reply.status = RpcStatus::Error(StatusCode::kNotFound, Sprintf("no image %v is added", id));
    return reply;
  }
  const std::string result = image->CompressedImagePath();
  // An empty CompressedImagePath means no result is held, so the original is shown; after an
  // in-place WebP compression the test sees the path with ".webp" appended.
  const std::string file = result.empty() ? image->Path : result;
  // Per the tests, Show tries a D-Bus call first and then xdg-open, and returns an error only when
  // every way fails; that error is logged and mapped to UNAVAILABLE.
  if (Error err = shower_.Show(file)) {
    log::Warnf("[page] show %s in its folder: %v", file, err);
    reply.status = RpcStatus::Error(StatusCode::kUnavailable, task::MakeUtf8Valid(err.text()));
    return reply;
  }
  // The reply names the file actually shown, which may differ from the registered path.
  reply.response.set_path(task::MakeUtf8Valid(file));
  return reply;
}

MethodTable PageMethods(PageRPC& page) {
  // Captured by value in each lambda, as in ServiceMethods; page must outlive the table.
  PageRPC* p = &page;
  std::vector<Method> methods;
  methods.push_back(UnaryMethod<EmptyRequest, ImagesResponse>(
      "Images", [p](const EmptyRequest& req) { return p->Images(req); }));
  methods.push_back(UnaryMethod<ListDirectoryRequest, ListDirectoryResponse>(
      "ListDirectory", [p](const ListDirectoryRequest& req) { return p->ListDirectory(req); }));
  methods.push_back(StreamingMethod<EmptyRequest, ImagesEvent>(
      "WatchImages", [p](const EmptyRequest& req, ServerStream<ImagesEvent>& s) {
        return p->WatchImages(req, s);
      }));
  methods.push_back(UnaryMethod<EmptyRequest, ServerInfoResponse>(
      "ServerInfo", [p](const EmptyRequest& req) { return p->ServerInfo(req); }));
  methods.push_back(UnaryMethod<IdsRequest, SuccessResponse>(
      "Stop", [p](const IdsRequest& req) { return p->Stop(req); }));
  methods.push_back(UnaryMethod<IdsRequest, ShowInFolderResponse>(
      "ShowInFolder", [p](const IdsRequest& req) { return p->ShowInFolder(req); }));
  // The name is what the bridge matches against the service part of the request path.
  return MethodTable("Page", std::move(methods));
}

}  // namespace core::web
