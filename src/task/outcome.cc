/*
 * Maps the error a compression returned to an Outcome. Two fixed task errors are matched by
 * identity first, so the kind they carry is never consulted. Every other error goes by its kind,
 * and no error means kNone.
 */
#include "task/outcome.h"

#include "task/errors.h"

namespace core::task {

Outcome OutcomeOf(const Error& err) {
  if (!err) return Outcome::kNone;
  if (err == ErrorCompressLarger) return Outcome::kKeptOptimal;
  if (err == errorAlreadyCompressed) return Outcome::kAlreadyCompressed;
  switch (err.kind()) {
    case ErrorKind::kCancelled:
      return Outcome::kStopped;
    case ErrorKind::kNotFound:
      return Outcome::kFailedMissing;
    case ErrorKind::kPermission:
      return Outcome::kFailedPermission;
    case ErrorKind::kChanged:
      return Outcome::kFailedChanged;
    case ErrorKind::kUnsupported:
      return Outcome::kFailedUnsupported;
    case ErrorKind::kInvalidData:
      return Outcome::kFailedDamaged;
    case ErrorKind::kToolFailed:
      return Outcome::kFailedEncoder;
    case ErrorKind::kTimedOut:
      return Outcome::kFailedTimedOut;
    case ErrorKind::kNoSpace:
      return Outcome::kFailedNoSpace;
    case ErrorKind::kExists:
      return Outcome::kFailedExists;
    case ErrorKind::kBusy:
      return Outcome::kFailedBusy;
    case ErrorKind::kTargetUnreached:
      return Outcome::kFailedTargetSize;
    // kOther, and any kind not listed in the switch, leaves it and yields kFailedOther.
    case ErrorKind::kOther:
      break;
  }
  return Outcome::kFailedOther;
}

}  // namespace core::task
