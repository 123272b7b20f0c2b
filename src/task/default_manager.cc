/*
 * Wires a TaskEnv to the real pipeline, format detection, size probe and thumbnail maker over one
 * file system, and keeps the process-wide environment and manager in heap objects that are never
 * deleted.
 */
#include "task/default_manager.h"

#include <memory>

#include "img/dimensions.h"
#include "img/formats.h"
#include "img/thumbnail.h"
#include "task/pipeline.h"

namespace core::task {

void UseRealCollaborators(TaskEnv& env, FileSystem& fs) {
  env.fs = &fs;
  // The routes are built once per call and shared into the compress lambda, so every copy of it
  // keeps them alive; fs is captured by reference.
  auto routes = std::make_shared<const Routes>(RoutesOn(fs));
  env.compress = [routes, &fs](std::string_view format, std::string_view toFormat,
                               const std::string& in, const std::string& out,
                               const CompressOptions* option) {
    return doCompress(format, toFormat, in, out, option, *routes, fs);
  };
  env.detect = [&fs](const std::string& path) { return img::DetectFileFormat(path, fs); };
  env.probe = [&fs](const std::string& path) -> PictureProbe {
    const img::PictureSize p = img::ProbePictureSize(path, fs);
    // A failed probe yields a default PictureProbe rather than an error.
    if (p.err) return {};
    return {p.stored.width, p.stored.height, p.orientation};
  };
  env.thumbnail = [&fs](const std::string& path) -> Result<std::string> {
    auto [image, err] = img::MakeThumbnail(path, fs);
    if (err) return {"", err};
    auto [png, perr] = img::PNGImageToBytes(image);
    if (perr) return {"", perr};
    return {std::string(png.begin(), png.end()), {}};
  };
}

namespace {

TaskEnv& DefaultEnv() {
  // A function-local static is initialised once even under concurrent first calls; never deleting
  // it lets workers still running at exit keep using it.
  static TaskEnv* env = [] {
    auto* e = new TaskEnv;
    UseRealCollaborators(*e);
    return e;
  }();
  return *env;
}

}  // namespace

const TaskEnv& DefaultTaskEnv() { return DefaultEnv(); }

void UseJournal(journal::Journal* journal) { DefaultEnv().journal = journal; }

taskManager& Manager() {
  static taskManager* manager = new taskManager(DefaultTaskEnv());
  return *manager;
}

}  // namespace core::task
