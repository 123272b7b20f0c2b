// What a batch will do, before anything is touched: the image files found below
// the path arguments (the registry's own walk: recursive, links not followed,
// files recognised by extension), where each result goes, and the refusals that
// protect the inputs.
//
// With -o DIR, a file keeps its path relative to the argument it came from, under
// the argument's own name: `-o out a/ b/` puts a/x/1.jpg at out/a/x/1.jpg and
// b/1.jpg at out/b/1.jpg; a file argument goes straight into DIR. A result of a
// WebP conversion gets ".webp" appended, as in the application.
//
// Refused as a whole (a usage error): an output folder that is, or lies inside, a
// folder argument (the next run would walk the results again) or that is the
// folder of a file argument (the result would land on the original). Paths are
// compared after resolving links, so a second name for the same folder is caught.
//
// Per file: a path given twice (also through two arguments) is planned once; a
// result that would land where an earlier file's result goes is not compressed
// and reported (`clash`); an argument that cannot be read, or a file argument that
// is not named as a JPEG, PNG or GIF file, is reported (`problem`).
//
// Thread safety: pure apart from reading the file system.
#ifndef CORE_CLI_PLAN_H_
#define CORE_CLI_PLAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "cli/args.h"

namespace core::cli {

struct PlannedFile {
  std::string path;        // as the walk reports it, from the argument as given
  std::string source;      // the same, absolute: what the engine is given
  std::int64_t size = 0;   // at the time of the walk
  std::string output;      // where its result goes
  std::string output_dir;  // the engine's output folder for it, absolute; empty: in place
  // Set when the file is not compressed: why. `failed` tells whether that
  // counts as a failure (an unreadable argument, a clash) or as a skip (a file
  // argument that is not an image).
  std::string problem;
  bool failed = false;
};

struct Plan {
  std::vector<PlannedFile> files;
  // What the walk could not use below the arguments: folders it could not read
  // (their images are missing from the plan) and names that are not valid UTF-8.
  std::uint64_t unreadable_folders = 0;
  std::uint64_t unusable_names = 0;
};

// The plan for `options` (paths, output_dir or in_place, format). The error is a
// refusal of the whole batch. The encoders run in their own folder, so the engine
// is given absolute paths (`source`, `output_dir`); results name them as given.
Result<Plan> MakePlan(FileSystem& fs, const CliOptions& options);

// `path` made absolute (against the working directory), cleaned, with its
// longest existing prefix resolved through links. Pure apart from realpath.
std::string ResolvedPath(const std::string& path);

// `path` made absolute against the working directory and cleaned (no links resolved).
std::string AbsolutePath(const std::string& path);

}  // namespace core::cli

#endif  // CORE_CLI_PLAN_H_
