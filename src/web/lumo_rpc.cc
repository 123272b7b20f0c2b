#include "web/lumo_rpc.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "task/default_manager.h"
#include "task/pipeline.h"
#include "task/util.h"
#include "web/wire_options.h"

namespace core::web {

namespace {

// The one `CompressProgress` subscriber. The slot lock is a leaf: it is taken with
// no other lock held, and held while a message is sent, so a stream is never
// used after its call has ended and two workers never send on it at once.
std::mutex slotMu;
ServerStream<CompressProgressResponse>* streamCompressProgressResponse = nullptr;  // guarded by slotMu

void sendProgress(const CompressProgressResponse& message) {
  std::lock_guard lock(slotMu);
  if (streamCompressProgressResponse == nullptr) return;  // nobody listens: dropped
  streamCompressProgressResponse->Send(message);
}

void onCompressStart(const std::shared_ptr<task::TaskImage>& image) {
  CompressProgressResponse m;
  m.set_id(image->ID);
  m.set_status(CompressProgressResponse::START);
  sendProgress(m);
}

void onCompressSuccess(const std::shared_ptr<task::TaskImage>& image) {
  CompressProgressResponse m;
  m.set_id(image->ID);
  m.set_status(CompressProgressResponse::SUCCESS);
  m.set_compressed_size(image->CompressedSize());
  sendProgress(m);
}

void onCompressFailed(const std::shared_ptr<task::TaskImage>& image, const Error& err) {
  CompressProgressResponse m;
  m.set_id(image->ID);
  m.set_status(CompressProgressResponse::FAILED);
  m.set_error(task::MakeUtf8Valid(err.text()));
  sendProgress(m);
}

std::vector<std::uint64_t> Ids(const google::protobuf::RepeatedField<std::uint64_t>& ids) {
  return {ids.begin(), ids.end()};
}

// The state one Include call shares with its name taker and its ticker.
struct IncludeCall {
  explicit IncludeCall(ServerStream<IncludeProgressResponse>& s) : stream(s) {}

  Chan<std::string> names;  // unbuffered: the walk waits until each name is taken
  std::mutex mu;
  std::condition_variable finishedCv;
  std::string sampleName;  // guarded by mu
  std::uint64_t included = 0;  // guarded by mu
  bool finished = false;  // guarded by mu; once set nothing more is sent
  ServerStream<IncludeProgressResponse>& stream;  // sends guarded by mu
};

}  // namespace

LumoRPC::LumoRPC() : manager_(&task::Manager()) {}

void InstallCompressCallbacks(task::taskManager& manager) {
  manager.OnCompressStart = onCompressStart;
  manager.OnCompressSuccess = onCompressSuccess;
  manager.OnCompressFailed = onCompressFailed;
}

RpcReply<SuccessResponse> LumoRPC::Compress(const CompressRequest& request) {
  // Every image of the request shares this one options object.
  auto options = std::make_shared<const task::CompressOptions>(FromWire(request.options()));
  log::Println("Compress " + request.ShortDebugString());
  manager_->Compress(Ids(request.ids()), std::move(options));
  RpcReply<SuccessResponse> reply;
  reply.response.set_success(true);
  return reply;
}

RpcReply<SuccessResponse> LumoRPC::Restore(const IdsRequest& request) {
  log::Println("Restore " + request.ShortDebugString());
  RpcReply<SuccessResponse> reply;
  // An original that could not be put back is an error naming the image and why.
  if (Error err = manager_->RestoreReporting(Ids(request.ids()))) {
    reply.status = RpcStatus::Error(StatusCode::kUnknown, task::MakeUtf8Valid(err.text()));
    return reply;
  }
  reply.response.set_success(true);
  return reply;
}

RpcReply<SuccessResponse> LumoRPC::Remove(const IdsRequest& request) {
  log::Println("Remove " + request.ShortDebugString());
  manager_->Remove(Ids(request.ids()));
  RpcReply<SuccessResponse> reply;
  reply.response.set_success(true);
  return reply;
}

RpcReply<CompressSyncResponse> LumoRPC::CompressSync(const CompressSyncRequest& request) {
  const task::CompressOptions options = FromWire(request.options());  // absent: all defaults
  task::CompressSyncResult r = task::CompressSync(request.path(), &options);
  RpcReply<CompressSyncResponse> reply;
  if (r.err) {
    reply.status = RpcStatus::Error(StatusCode::kUnknown, task::MakeUtf8Valid(r.err.text()));
    return reply;
  }
  reply.response.set_status(CompressSyncResponse::SUCCESS);
  reply.response.set_compressed_size(r.compressedSize);
  reply.response.set_compressed_path(task::MakeUtf8Valid(r.outputPath));
  reply.response.set_type(r.format);
  return reply;
}

RpcStatus LumoRPC::Include(const IncludeRequest& request, ServerStream<IncludeProgressResponse>& stream) {
  stream.Open();
  auto call = std::make_shared<IncludeCall>(stream);

  std::jthread taker([call] {
    while (auto name = call->names.Take()) {
      std::lock_guard lock(call->mu);
      call->sampleName = std::move(*name);
      ++call->included;
    }
  });

  std::jthread ticker([call] {
    std::unique_lock lock(call->mu);
    for (;;) {
      // Woken early only by the final message, so a period is never cut short otherwise.
      if (call->finishedCv.wait_for(lock, kIncludeTickPeriod, [&] { return call->finished; })) return;
      IncludeProgressResponse progress;
      progress.set_included(call->included);
      progress.set_sample_name(task::MakeUtf8Valid(call->sampleName));
      call->stream.Send(progress);
    }
  });

  std::vector<std::string> paths(request.paths().begin(), request.paths().end());
  std::vector<std::shared_ptr<task::TaskImage>> images = manager_->Include(&call->names, paths);

  call->names.Close();
  taker.join();  // every name is counted, sampleName holds the last one

  IncludeProgressResponse final_message;
  final_message.set_included(images.size());
  final_message.set_done(true);
  for (const auto& image : images) {
    TaskImageInfo* info = final_message.add_images();
    info->set_id(image->ID);
    info->set_path(task::MakeUtf8Valid(image->Path));
    info->set_original_size(image->OriginalSize);
    info->set_compressed_size(image->IsCompressed() ? image->CompressedSize() : 0);
  }
  {
    std::lock_guard lock(call->mu);
    call->finished = true;
    final_message.set_sample_name(task::MakeUtf8Valid(call->sampleName));
    call->stream.Send(final_message);
  }
  call->finishedCv.notify_all();
  ticker.join();
  return RpcStatus::Ok();
}

RpcStatus LumoRPC::CompressProgress(const EmptyRequest&, ServerStream<CompressProgressResponse>& stream) {
  {
    std::lock_guard lock(slotMu);
    streamCompressProgressResponse = &stream;  // a replaced subscriber gets no more events
  }
  // Only now does the client see the call open: a client that waits for that
  // before it asks for a compression hears every event of it.
  stream.Open();
  stream.WaitDone();
  {
    // Unconditional: a newer subscriber loses the slot too when an older one ends.
    std::lock_guard lock(slotMu);
    streamCompressProgressResponse = nullptr;
  }
  return RpcStatus::Ok();
}

RpcStatus LumoRPC::SubscribeTick(const EmptyRequest&, ServerStream<Tick>& stream) {
  stream.Open();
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
