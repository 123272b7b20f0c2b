#include "web/lumo_rpc.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_queue.h"
#include "base/filepath.h"
#include "base/log.h"
#include "base/mutex.h"
#include "journal/journal.h"
#include "task/errors.h"
#include "task/include_roots.h"
#include "task/outcome.h"
#include "task/output_guard.h"
#include "task/pipeline.h"
#include "task/util.h"
#include "web/page_rpc.h"
#include "web/wire_options.h"

namespace core::web {

namespace {

CompressProgressResponse StartEvent(const std::shared_ptr<task::TaskImage>& image) {
  CompressProgressResponse m;
  m.set_id(image->ID);
  m.set_status(CompressProgressResponse::START);
  return m;
}

CompressProgressResponse SuccessEvent(const std::shared_ptr<task::TaskImage>& image) {
  CompressProgressResponse m;
  m.set_id(image->ID);
  m.set_status(CompressProgressResponse::SUCCESS);
  m.set_compressed_size(image->CompressedSize());
  return m;
}

CompressProgressResponse FailedEvent(const std::shared_ptr<task::TaskImage>& image,
                                     const Error& err) {
  CompressProgressResponse m;
  m.set_id(image->ID);
  m.set_status(CompressProgressResponse::FAILED);
  m.set_error(task::MakeUtf8Valid(err.text()));
  // Compressed already (by this process or, as the journal told, another one):
  // the size of the result in force.
  if (err == task::errorAlreadyCompressed) m.set_compressed_size(image->CompressedSize());
  m.set_outcome(OutcomeToWire(task::OutcomeOf(err)));
  return m;
}

std::vector<std::uint64_t> Ids(const google::protobuf::RepeatedField<std::uint64_t>& ids) {
  return {ids.begin(), ids.end()};
}

IncludeProgressResponse::Kind ToWire(task::RootKind kind) {
  switch (kind) {
    case task::RootKind::kAdded:
      return IncludeProgressResponse::ADDED;
    case task::RootKind::kNotFound:
      return IncludeProgressResponse::NOT_FOUND;
    case task::RootKind::kNotPicture:
      return IncludeProgressResponse::NOT_PICTURE;
    case task::RootKind::kNoPictures:
      return IncludeProgressResponse::NO_PICTURES;
    case task::RootKind::kAllAdded:
      return IncludeProgressResponse::ALL_ADDED;
    case task::RootKind::kUnreadable:
      return IncludeProgressResponse::UNREADABLE;
  }
  return IncludeProgressResponse::KIND_NONE;
}

// What the walk could not use, for the page's notice.
void SetSkips(const task::WalkSkips& skips, IncludeProgressResponse& m) {
  m.set_unreadable_folders(skips.Unreadable());
  m.set_unusable_names(skips.UnusableNames());
  for (const std::string& path : skips.Samples()) m.add_skipped_samples(task::MakeUtf8Valid(path));
}

// The state one Include call shares with its ticker.
struct IncludeCall {
  explicit IncludeCall(ServerStream<IncludeProgressResponse>& s) : stream(s) {}

  // Written by the walk, which never waits for it; read by the ticker.
  task::IncludeProgress found;
  Mutex mu;
  CondVar finishedCv;
  bool finished GUARDED_BY(mu) = false;  // once set the ticker sends nothing more
  // Sent on by the ticker until it has been joined, then by the call's thread;
  // never with mu held.
  ServerStream<IncludeProgressResponse>& stream;
};

}  // namespace

void ProgressFeed::Publish(const CompressProgressResponse& message) {
  {
    MutexLock lock(mu_);
    // Nobody listens, or the subscriber takes it: nothing more to do.
    if (slot_ == nullptr || slot_->Put(message)) return;
    slot_ = nullptr;  // every Put is made under mu_, so this runs once per queue
  }
  // The drop is reported here, when it happens: the subscriber's own thread may
  // sit in a send to a client that does not read, and learns of it only when the
  // client reads again (and then ends the call with RESOURCE_EXHAUSTED).
  log::Write(log::Level::WARN,
             "CompressProgress subscriber dropped: it did not take its events in time");
}

void ProgressFeed::Subscribe(std::shared_ptr<Queue> queue) {
  MutexLock lock(mu_);
  slot_ = std::move(queue);  // a replaced subscriber gets no more events
}

void ProgressFeed::Leave(const std::shared_ptr<Queue>& queue) {
  MutexLock lock(mu_);
  if (slot_ == queue) slot_ = nullptr;
}

task::CompressCallbacks ProgressFeed::Callbacks() {
  return {
      .onStart = [this](const auto& image) { Publish(StartEvent(image)); },
      .onSuccess = [this](const auto& image) { Publish(SuccessEvent(image)); },
      .onFailed = [this](const auto& image, const Error& err) { Publish(FailedEvent(image, err)); },
  };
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
  if (Error err = manager_->RestoreReporting(Ids(request.ids()), request.keep_edited())) {
    // An edit that Restore would have replaced: the page offers to restore anyway.
    const StatusCode code =
        err.Is(ErrorKind::kChanged) ? StatusCode::kFailedPrecondition : StatusCode::kUnknown;
    reply.status = RpcStatus::Error(code, task::MakeUtf8Valid(err.text()));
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
  RpcReply<CompressSyncResponse> reply;
  // A result beside or away from the file is never written over a file we did
  // not write ourselves from this one (the journal tells our own results).
  const task::TaskEnv& env = manager_->env();
  const std::string source = filepath::Clean(request.path());
  const std::string dir = options.output_dir.empty() ? filepath::Dir(source) : options.output_dir;
  const std::string out = filepath::Join(dir, filepath::Base(source));
  const bool elsewhere = !source.empty() && out != source;
  if (elsewhere) {
    if (Error err = task::CheckOutputFree(*env.fs, env.OutputJournal(), source, out)) {
      reply.status = RpcStatus::Error(StatusCode::kUnknown, task::MakeUtf8Valid(err.text()));
      return reply;
    }
  }
  // Announced like every write into a user's folder: after a crash, recovery
  // removes the hidden copy and the temporary result beside `out`.
  journal::Journal* journal = env.OutputJournal();
  auto [step, serr] = journal->BeginStep(journal::StepKind::kWriteResult, 0, out, "");
  if (serr) {
    reply.status = RpcStatus::Error(StatusCode::kUnknown, task::MakeUtf8Valid(serr.text()));
    return reply;
  }
  task::CompressSyncResult r;
  {
    img::ScopedToolSettings tools(tools_);
    r = task::CompressSync(request.path(), &options);
  }
  journal->EndStep(step).Ignore();
  if (!r.err && elsewhere) {
    task::RecordOutputResult(*env.fs, env.OutputJournal(), source, out, task::ShortText(options));
  }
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

RpcStatus LumoRPC::Include(const IncludeRequest& request,
                           ServerStream<IncludeProgressResponse>& stream) {
  stream.Open();
  auto call = std::make_shared<IncludeCall>(stream);

  std::jthread ticker([call] {
    for (;;) {
      {
        MutexLock lock(call->mu);
        // Woken early only by the end of the walk, so a period is never cut short otherwise.
        if (call->finishedCv.WaitFor(call->mu, kIncludeTickPeriod,
                                     [&]() REQUIRES(call->mu) { return call->finished; })) {
          return;
        }
      }
      IncludeProgressResponse progress;
      progress.set_included(call->found.Count());
      progress.set_sample_name(task::MakeUtf8Valid(call->found.LastName()));
      SetSkips(call->found.Skips(), progress);
      call->stream.Send(progress);
    }
  });

  std::vector<std::string> paths(request.paths().begin(), request.paths().end());
  std::vector<std::shared_ptr<task::TaskImage>> images =
      manager_->IncludeCounted(&call->found, paths);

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
  final_message.set_sample_name(task::MakeUtf8Valid(call->found.LastName()));
  SetSkips(call->found.Skips(), final_message);
  const std::vector<task::RootKind> kinds =
      task::ClassifyRoots(*manager_->env().fs, paths, images, manager_->Images());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    IncludeProgressResponse::PathResult* r = final_message.add_paths();
    r->set_path(task::MakeUtf8Valid(paths[i]));
    r->set_kind(ToWire(kinds[i]));
  }
  if (!images.empty()) {
    final_message.set_kind(IncludeProgressResponse::ADDED);
  } else if (!kinds.empty()) {
    final_message.set_kind(ToWire(kinds.front()));
  }
  {
    MutexLock lock(call->mu);
    call->finished = true;
  }
  call->finishedCv.NotifyAll();
  ticker.join();  // no progress message comes after the final one
  call->stream.Send(final_message);
  return RpcStatus::Ok();
}

RpcStatus LumoRPC::CompressProgress(const EmptyRequest&,
                                    ServerStream<CompressProgressResponse>& stream) {
  auto queue = std::make_shared<ProgressFeed::Queue>(progress_);
  feed_->Subscribe(queue);
  // Only now does the client see the call open: a client that waits for that
  // before it asks for a compression hears every event of it.
  stream.Open();
  std::vector<CompressProgressResponse> events;
  for (;;) {
    switch (queue->Next(kProgressIdleCheck, &events)) {
      case ProgressFeed::Queue::Wake::kDropped:
        feed_->Leave(queue);
        return RpcStatus::Error(
            StatusCode::kResourceExhausted,
            "this progress stream was dropped: it did not take its events in time");
      case ProgressFeed::Queue::Wake::kTimeout:
        if (stream.WaitDone(std::chrono::milliseconds(0))) {
          feed_->Leave(queue);
          return RpcStatus::Ok();
        }
        break;
      case ProgressFeed::Queue::Wake::kEvents:
        for (const CompressProgressResponse& e : events) {
          if (!stream.Send(e)) {  // the client has gone
            feed_->Leave(queue);
            return RpcStatus::Ok();
          }
        }
        break;
    }
  }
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
