/*
 * Builds the application object from its Config: UseRealCollaborators points a TaskEnv at the real
 * pipeline, format detection, header probe and thumbnail over one file system. The Engine
 * constructor then adds the cache folder and journal, wraps compression with this engine's tool
 * settings and stop token, and only then starts the taskManager on the finished env_.
 */
#include "task/engine.h"

#include <algorithm>
#include <utility>

#include "base/tool_dir.h"
#include "img/dimensions.h"
#include "img/formats.h"
#include "img/thumbnail.h"
#include "task/errors.h"
#include "task/pipeline.h"

namespace core::task {

void UseRealCollaborators(TaskEnv& env, FileSystem& fs) {
  env.fs = &fs;
  // One routing table, shared by every copy of the compress function through the shared pointer.
  auto routes = std::make_shared<const Routes>(RoutesOn(fs));
  env.compress = [routes, &fs](std::string_view format, std::string_view toFormat,
                               const std::string& in, const std::string& out,
                               const CompressOptions* option) {
    return doCompress(format, toFormat, in, out, option, *routes, fs);
  };
  env.detect = [&fs](const std::string& path) { return img::DetectFileFormat(path, fs); };
  env.probe = [&fs](const std::string& path) -> PictureProbe {
    const img::PictureSize p = img::ProbePictureSize(path, fs);
    // A failed header probe gives an empty PictureProbe rather than an error.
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

Engine::Engine(Config config)
    : settings_(std::move(config.settings)),
      tools_{.dir = ToolDirFor(settings_.binDir),
             .timeLimit = settings_.toolTimeLimit,
             .addressSpace = settings_.toolAddressSpace,
             .runner = config.runner} {
  // Must come first: the compress wrapper below moves this env_.compress into itself.
  UseRealCollaborators(env_, *config.fs);
  env_.cache_dir = settings_.cacheDir;
  env_.journal = config.journal;
  if (!settings_.probePictures) env_.probe = nullptr;
  // Every compression runs its encoders with this engine's tool settings, on
  // whichever worker thread it runs.
  env_.compress = [this, stop = config.stop, pipeline = std::move(env_.compress)](
                      std::string_view format, std::string_view toFormat, const std::string& in,
                      const std::string& out, const CompressOptions* option) -> Error {
    // A cancelled stop token fails the compression before any encoder starts.
    if (stop != nullptr && stop->cancelled()) return ErrorCancelled;
    img::ScopedToolSettings tools(&tools_);
    if (stop == nullptr) return pipeline(format, toFormat, in, out, option);
    img::ScopedToolCancel cancel(stop);
    return pipeline(format, toFormat, in, out, option);
  };
  // Made last, once env_ is complete; a workers setting of 0 still gives one parallel compression.
  manager_ = std::make_unique<taskManager>(
      env_, taskManager::Config{.parallel = std::max<std::size_t>(settings_.workers, 1),
                                .callbacks = std::move(config.callbacks),
                                .states = {.dropTimeout = settings_.progressDropTimeout}});
}

Engine::~Engine() = default;

}  // namespace core::task
