// Random identifiers.
//
// Thread safety: NewUUIDv4 may be called from any number of threads at once;
// each thread has its own generator.
#ifndef CORE_BASE_UUID_H_
#define CORE_BASE_UUID_H_

#include <string>

namespace core {

// A version-4 UUID in its canonical 36-character lower-case form.
std::string NewUUIDv4();

}  // namespace core

#endif  // CORE_BASE_UUID_H_
