// Which process owns a journal row: its pid and its start time, so that a pid
// the system has since given to another process is not mistaken for the owner.
//
// Thread safety: no shared state (each thread keeps its own copy of SelfOwner).
#ifndef CORE_JOURNAL_OWNER_H_
#define CORE_JOURNAL_OWNER_H_

#include <cstdint>

namespace core::journal {

struct Owner {
  std::int64_t pid = 0;    // 0: unknown (rows written before owners were recorded)
  std::int64_t start = 0;  // the process's start time, in clock ticks after boot
  bool operator==(const Owner&) const = default;
};

// This process.
Owner SelfOwner();
// The start time of process `pid` from /proc/<pid>/stat; 0 when there is no such
// process (or it cannot be read).
std::int64_t ProcessStart(std::int64_t pid);
// True when `owner` is another process that is still running (same pid, same
// start time). This process, an unknown owner and a gone one are not.
bool OtherLiveOwner(const Owner& owner);

}  // namespace core::journal

#endif  // CORE_JOURNAL_OWNER_H_
