// A second process for tests of what one process may touch of another's journal
// rows: `work` runs in a forked child, which then stays alive (and so owns what
// it wrote) until Release() ends it and waits for it.
#ifndef CORE_TESTING_JOURNAL_OTHER_PROCESS_H_
#define CORE_TESTING_JOURNAL_OTHER_PROCESS_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace core::journal {

class OtherProcess {
 public:
  explicit OtherProcess(const std::function<void()>& work) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(release_[1]);
      work();
      char c = 1;
      if (::write(ready_[1], &c, 1) != 1) ::_exit(1);
      // Blocks until the parent closes its end.
      ::read(release_[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(release_[0]);
    char c = 0;
    ready = pid_ > 0 && ::read(ready_[0], &c, 1) == 1;
  }
  ~OtherProcess() {
    Release();
    ::close(ready_[0]);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  // Ends the child and waits until it is gone.
  void Release() {
    if (release_[1] < 0) return;
    ::close(release_[1]);
    release_[1] = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  bool ready = false;  // the child ran `work` and is waiting

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

}  // namespace core::journal

#endif  // CORE_TESTING_JOURNAL_OTHER_PROCESS_H_
