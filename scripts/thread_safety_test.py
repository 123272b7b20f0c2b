#!/usr/bin/env python3
"""Shows that scripts/thread_safety.py fails on a lock rule broken on purpose.

Each case is a small source tree built here (src/demo/counter.h and .cc, with a
compile_commands.json that compiles them against this repository's base/mutex.h),
checked by the script as ./test checks src/. The correct tree passes, so each
failure is the fault's own and not a broken set-up.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SCRIPT = os.path.join(HERE, "thread_safety.py")
CLANG = os.environ.get("CLANG", "clang++-14")

GOOD_H = """\
#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace core::demo {

class Counter {
 public:
  explicit Counter(std::string name) : name_(std::move(name)) {}
  void Add(int n) EXCLUDES(mu_);
  std::int64_t Total() const EXCLUDES(mu_);

 private:
  struct Config {  // no lock of its own: nothing to annotate
    int limit = 1'000;
  };
  const std::string name_;
  Config config_;  // unguarded: set by the constructor, then only read
  mutable Mutex mu_;
  CondVar changed_;
  std::int64_t total_ GUARDED_BY(mu_) = 0;
  std::vector<int>* history_ PT_GUARDED_BY(mu_) = nullptr;
  // unguarded: written by the owner's thread only, before Add is first called
  int warmup_ = 0;
};

}  // namespace core::demo
"""

GOOD_CC = """\
#include "demo/counter.h"

namespace core::demo {

void Counter::Add(int n) {
  MutexLock lock(mu_);
  total_ += n;
  changed_.NotifyAll();
}

std::int64_t Counter::Total() const {
  MutexLock lock(mu_);
  return total_;
}

}  // namespace core::demo
"""


class ThreadSafetyScriptTest(unittest.TestCase):
    def run_script(self, header, source):
        """Runs the script over a tree with these two files; returns (exit status, output)."""
        with tempfile.TemporaryDirectory() as root:
            demo = os.path.join(root, "src", "demo")
            os.makedirs(demo)
            with open(os.path.join(demo, "counter.h"), "w") as f:
                f.write(header)
            with open(os.path.join(demo, "counter.cc"), "w") as f:
                f.write(source)
            build = os.path.join(root, "build")
            os.makedirs(build)
            with open(os.path.join(build, "compile_commands.json"), "w") as f:
                json.dump([{
                    "directory": build,
                    "command": f"{CLANG} -std=c++20 -I{root}/src -I{REPO}/src -c {demo}/counter.cc -o counter.o",
                    "file": os.path.join(demo, "counter.cc"),
                }], f)
            r = subprocess.run([sys.executable, SCRIPT, build, "--root", root, "--clang", CLANG],
                               capture_output=True, text=True)
            return r.returncode, r.stdout + r.stderr

    def test_correct_tree_passes(self):
        status, out = self.run_script(GOOD_H, GOOD_CC)
        self.assertEqual(status, 0, out)
        self.assertIn("members of 2 files, 0 problems", out)
        self.assertIn("clang over 1 files, 0 failed", out)

    def test_broken_rules_fail(self):
        cases = [
            ("a member beside the lock without GUARDED_BY or an owner",
             GOOD_H.replace("  std::int64_t total_ GUARDED_BY(mu_) = 0;",
                            "  std::int64_t total_ GUARDED_BY(mu_) = 0;\n  int hits_ = 0;"),
             GOOD_CC,
             "counter.h:24: Counter::hits_ is beside a Mutex but neither GUARDED_BY"),
            ("an owner comment that does not say who owns it",
             GOOD_H.replace("// unguarded: set by the constructor, then only read", "// set once"),
             GOOD_CC,
             "Counter::config_ is beside a Mutex"),
            ("a write of a guarded member without its lock",
             GOOD_H,
             GOOD_CC.replace("  MutexLock lock(mu_);\n  total_ += n;", "  total_ += n;"),
             "writing variable 'total_' requires holding mutex 'mu_' exclusively"),
            ("a read of a guarded member without its lock",
             GOOD_H,
             GOOD_CC.replace("  MutexLock lock(mu_);\n  return total_;", "  return total_;"),
             "reading variable 'total_' requires holding mutex 'mu_'"),
            ("a plain std::mutex the compiler cannot check",
             GOOD_H.replace("  mutable Mutex mu_;", "  mutable Mutex mu_;\n  std::mutex other_;"),
             GOOD_CC,
             "std::mutex: use base/mutex.h's Mutex"),
        ]
        for name, header, source, expected in cases:
            with self.subTest(name):
                status, out = self.run_script(header, source)
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
