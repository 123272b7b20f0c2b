/*
 * Keeps a first-in-first-out queue of shared TaskImage records, with a pointer set mirroring the
 * deque so membership checks skip the scan. Each method holds the queue's lock throughout, keeping
 * set and deque in step.
 */
#include "task/queue.h"

#include <algorithm>

namespace core::task {

void ImageQueue::Append(std::shared_ptr<TaskImage> image) {
  MutexLock lock(mu_);
  // A failed insert means the record is already waiting, so the deque never holds it twice.
  if (!members_.insert(image.get()).second) return;
  list_.push_back(std::move(image));
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  MutexLock lock(mu_);
  if (list_.empty()) return nullptr;
  std::shared_ptr<TaskImage> image = std::move(list_.front());
  list_.pop_front();
  members_.erase(image.get());
  return image;
}

bool ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
  MutexLock lock(mu_);
  if (members_.erase(image.get()) == 0) return false;
  // The set said it is present, so find cannot return end here.
  list_.erase(std::find(list_.begin(), list_.end(), image));
  return true;
}

int ImageQueue::IndexOf(const std::shared_ptr<TaskImage>& image) const {
  MutexLock lock(mu_);
  if (members_.count(image.get()) == 0) return -1;
  return static_cast<int>(std::find(list_.begin(), list_.end(), image) - list_.begin());
}

std::size_t ImageQueue::Length() const {
  MutexLock lock(mu_);
  return list_.size();
}

}  // namespace core::task
