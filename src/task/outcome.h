// How the last compression of an image ended, as a kind the page and other
// front ends can act on without reading the error's text.
//
// OutcomeOf derives it from the error a compression returned: the task layer's
// fixed errors by identity, everything else by the error's kind, which is set
// where the error is made.
#ifndef CORE_TASK_OUTCOME_H_
#define CORE_TASK_OUTCOME_H_

#include <cstdint>

#include "base/error.h"

namespace core::task {

enum class Outcome : std::uint8_t {
  kNone,               // no compression ended yet, it succeeded, or the image was restored
  kKeptOptimal,        // the result was not smaller: the original was kept
  kAlreadyCompressed,  // the file holds a result already
  kStopped,            // cancelled (Stop, Restore, Remove); the original is untouched
  kFailedMissing,
  kFailedPermission,
  kFailedChanged,  // the file changed while it was compressed
  kFailedUnsupported,
  kFailedDamaged,
  kFailedEncoder,
  kFailedTimedOut,
  kFailedNoSpace,
  kFailedExists,  // the output file is taken by a file that is not our result
  kFailedBusy,    // another process compresses the same file
  kFailedTargetSize,
  kFailedOther,
};

// The outcome of a compression that returned err (kNone for no error).
Outcome OutcomeOf(const Error& err);

}  // namespace core::task

#endif  // CORE_TASK_OUTCOME_H_
