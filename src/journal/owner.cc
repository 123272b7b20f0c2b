#include "journal/owner.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace core::journal {

std::int64_t ProcessStart(std::int64_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the
  // fields are counted from the last ')'. The start time is field 22; field 3
  // (the state) is the first after the name.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return 0;
  }
  return std::strtoll(field.c_str(), nullptr, 10);
}

Owner SelfOwner() {
  // Kept per pid: a forked child is a process of its own.
  thread_local Owner self;
  const std::int64_t pid = ::getpid();
  if (self.pid != pid) self = {pid, ProcessStart(pid)};
  return self;
}

bool OtherLiveOwner(const Owner& owner) {
  if (owner.pid <= 0 || owner == SelfOwner()) return false;
  const std::int64_t start = ProcessStart(owner.pid);
  return start != 0 && start == owner.start;
}

}  // namespace core::journal
