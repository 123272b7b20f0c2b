// ImageQueue: the images waiting for compression, first in first out. Entries
// are records compared by identity (the same TaskImage), never by path.
//
// Thread safety: every operation takes the queue's own lock, which comes after the
// manager's lock and a record's lock in the lock order (see task_manager.h) and
// under which nothing else is locked.
#ifndef CORE_TASK_QUEUE_H_
#define CORE_TASK_QUEUE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_set>

#include "base/mutex.h"
#include "task/task_image.h"

namespace core::task {

class ImageQueue {
 public:
  // Adds at the end unless the same record is already waiting.
  void Append(std::shared_ptr<TaskImage> image) EXCLUDES(mu_);
  // Removes and returns the first record; null when empty.
  std::shared_ptr<TaskImage> Pop() EXCLUDES(mu_);
  // Removes the record if present, keeping the order of the others; true when
  // it was there.
  bool Remove(const std::shared_ptr<TaskImage>& image) EXCLUDES(mu_);
  // Position from 0, or -1.
  int IndexOf(const std::shared_ptr<TaskImage>& image) const EXCLUDES(mu_);
  std::size_t Length() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::deque<std::shared_ptr<TaskImage>> list_ GUARDED_BY(mu_);
  std::unordered_set<const TaskImage*> members_ GUARDED_BY(mu_);  // the records in list_
};

}  // namespace core::task

#endif  // CORE_TASK_QUEUE_H_
