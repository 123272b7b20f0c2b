// Clang's thread-safety attributes, so that the compiler checks which lock
// guards which field (-Wthread-safety). Other compilers see nothing.
//
//   GUARDED_BY(mu)   the field is read and written only with mu held
//   REQUIRES(mu)     the caller holds mu
//   EXCLUDES(mu)     the caller does not hold mu (the function takes it)
#ifndef CORE_BASE_THREAD_ANNOTATIONS_H_
#define CORE_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define CORE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CORE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORE_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS CORE_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // CORE_BASE_THREAD_ANNOTATIONS_H_
