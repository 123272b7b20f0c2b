/*
 * Builds the batch plan without writing anything. MakePlan checks the output folder, then handles
 * each path argument in turn. It lstats the argument and refuses an output folder that lies inside
 * a folder argument or is the folder of a file argument. It then walks the argument with
 * GrepImages and gives each image an output path, either under the output folder or on the file
 * itself. A set of walked paths drops repeats, and a map keyed by ResolvedPath marks a second file
 * aimed at an already-owned result as failed. ResolvedPath resolves the longest existing prefix
 * through realpath, so outputs that do not exist yet still compare through links.
 */
#include "cli/plan.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "base/filepath.h"
#include "base/strfmt.h"
#include "task/image_walk.h"

namespace core::cli {
namespace {

// True when `inner` is `outer` or lies below it (both resolved).
bool Within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  // Every path lies below the root, so "/" contains anything.
  if (outer == "/") return true;
  // The '/' test keeps a sibling such as /d/a-out from counting as inside /d/a: the prefix /d/a
  // matches, but the next character is '-'.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '/';
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  // Empty when the path does not exist or cannot be resolved; ResolvedPath relies on that empty
  // value to shorten its prefix.
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return filepath::Clean(path);
  char cwd[PATH_MAX];
  // If the working directory cannot be read, the path comes back cleaned but still relative.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return filepath::Clean(path);
  return filepath::Join(cwd, path);
}

std::string ResolvedPath(const std::string& path) {
  const std::string abs = AbsolutePath(path);
  // Resolve the longest prefix that exists; the rest is joined on lexically.
  std::string head = abs;
  std::string tail;
  // Example, where only /d exists and is a link to /e: /d/new/sub fails (tail "sub"), /d/new fails
  // (tail "new/sub"), then /d resolves to /e, giving /e/new/sub.
  while (true) {
    if (std::string real = RealPath(head); !real.empty()) {
      return tail.empty() ? real : filepath::Join(real, tail);
    }
    // Even "/" did not resolve, so the unresolved absolute path is the best comparison key left.
    if (head == "/" || head.empty()) return abs;
    tail = tail.empty() ? filepath::Base(head) : filepath::Join(filepath::Base(head), tail);
    head = filepath::Dir(head);
  }
}

Result<Plan> MakePlan(FileSystem& fs, const CliOptions& options) {
  const bool to_folder = !options.output_dir.empty();
  const std::string out_dir = to_folder ? filepath::Clean(options.output_dir) : std::string();
  const std::string out_resolved = to_folder ? ResolvedPath(out_dir) : std::string();
  const bool webp = options.format == "webp_lossy" || options.format == "webp_lossless";

  if (to_folder) {
    // A Stat error, such as a folder not created yet, lets planning go on; only an existing entry
    // that is not a folder refuses the batch.
    if (auto [info, err] = fs.Stat(out_dir); !err && !info.IsDir()) {
      return {{}, Error::New(Sprintf("the output '%s' exists and is not a folder", out_dir))};
    }
  }

  Plan plan;
  task::WalkSkips skips;
  std::set<std::string> seen;                  // input paths planned
  std::map<std::string, std::string> outputs;  // resolved output -> the input that owns it
  for (const std::string& arg : options.paths) {
    const std::string root = filepath::Clean(arg);
    auto [info, lerr] = fs.Lstat(root);
    if (lerr) {
      // An argument that cannot be lstat'ed becomes one failed entry, and the remaining arguments
      // are still planned.
      plan.files.push_back({.path = arg, .problem = lerr.text(), .failed = true});
      continue;
    }
    const bool folder = info.IsDir();
    const std::string root_resolved = ResolvedPath(root);
    if (to_folder) {
      // Compared after resolving, so an output reached through a link into the folder
      // (link-to-a/results) is refused as well.
      if (folder && Within(out_resolved, root_resolved)) {
        return {{},
                Error::New(Sprintf("the output folder '%s' lies inside the input folder '%s', "
                                   "which would be walked again: choose a folder outside it",
                                   out_dir, arg))};
      }
      // For a file argument, an output folder equal to its resolved folder would put the result on
      // the original's name.
      if (!folder && out_resolved == filepath::Dir(root_resolved)) {
        return {{},
                Error::New(Sprintf("the output folder '%s' is the folder of '%s': its result "
                                   "would replace it; use --in-place to replace originals",
                                   out_dir, arg))};
      }
    }
    // A folder keeps its own name under DIR; "." and ".." are named by what they resolve to.
    const std::string base = folder ? filepath::Base(root_resolved) : std::string();

    // Counts every walk hit, repeats included, so a file given twice is not later reported as not
    // being an image.
    std::size_t found = 0;
    task::GrepImages(
        fs, {root},
        [&](task::PathFileInfo find) {
          ++found;
          // The key is the walked path as given, not resolved; the repeat still counted in found.
          if (!seen.insert(find.Path).second) return;
          PlannedFile f{
              .path = find.Path, .source = AbsolutePath(find.Path), .size = find.Info.size};
          if (to_folder) {
            std::string rel = filepath::Base(find.Path);
            if (folder) {
              // The walk joins names onto the cleaned root, so the root is a prefix.
              const std::string_view p = find.Path;
              // Example: root /t/a with base "a": /t/a/sub/2.png skips 5 characters to sub/2.png,
              // giving a/sub/2.png; for root "/" only the leading slash is skipped.
              const std::size_t skip = root == "/" ? 1 : root.size() + 1;
              rel = filepath::Join(base == "/" ? "" : base, p.substr(std::min(skip, p.size())));
            }
            f.output = filepath::Join(out_dir, rel);
            // The engine needs an absolute folder because the encoders run elsewhere.
            f.output_dir = AbsolutePath(filepath::Dir(f.output));
          } else {
            f.output = find.Path;
          }
          if (webp) f.output += ".webp";
          // Resolved, so two spellings of the same output (a link, "..") collide in the map.
          const std::string key = ResolvedPath(f.output);
          // The first file to claim an output keeps it; later ones fail and name that owner.
          if (auto it = outputs.find(key); it != outputs.end()) {
            f.problem = Sprintf("its result would go to %s, where the result of %s goes", f.output,
                                it->second);
            f.failed = true;
          } else if (to_folder && key == ResolvedPath(f.path)) {
            f.problem = Sprintf("its result would replace it (%s)", f.output);
            f.failed = true;
          } else {
            outputs.emplace(key, f.path);
          }
          plan.files.push_back(std::move(f));
        },
        &skips);
    // The walk reported nothing for a non-folder argument, so its name is not an image name; this
    // is a skip, not a failure.
    if (found == 0 && !folder) {
      plan.files.push_back({.path = arg,
                            .size = info.size,
                            .problem = "not a JPEG, PNG or GIF file name (.jpg, .jpeg, .png, .gif)",
                            .failed = false});
    }
  }
  // Totals from the single WalkSkips shared across all arguments' walks.
  plan.unreadable_folders = skips.Unreadable();
  plan.unusable_names = skips.UnusableNames();
  return {std::move(plan), {}};
}

}  // namespace core::cli
