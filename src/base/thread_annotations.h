#pragma once

// Clang's thread-safety annotations (-Wthread-safety). They state which
// mutex guards a field and which a function needs, holds or must not hold;
// scripts/check-thread-safety builds the libraries with clang and turns every
// violation into an error. Under other compilers they expand to nothing.

#if defined(__clang__)
#define ZENTROP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZENTROP_THREAD_ANNOTATION(x)
#endif

// A type that is a capability (a mutex): CAPABILITY("mutex").
#define CAPABILITY(x) ZENTROP_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability for its lifetime.
#define SCOPED_CAPABILITY ZENTROP_THREAD_ANNOTATION(scoped_lockable)

// A field read and written only with the given mutex held.
#define GUARDED_BY(x) ZENTROP_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read and written only with the mutex held.
#define PT_GUARDED_BY(x) ZENTROP_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock ordering: this mutex is taken after / before the given ones.
#define ACQUIRED_AFTER(...) ZENTROP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ZENTROP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller must hold the capabilities (exclusively / shared).
#define REQUIRES(...) ZENTROP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZENTROP_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function acquires / releases the capabilities.
#define ACQUIRE(...) ZENTROP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZENTROP_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZENTROP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZENTROP_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZENTROP_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function acquires the capability when it returns the given value.
#define TRY_ACQUIRE(...) ZENTROP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
  ZENTROP_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the capabilities (the function takes them).
#define EXCLUDES(...) ZENTROP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the capability is held.
#define ASSERT_CAPABILITY(x) ZENTROP_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ZENTROP_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the given capability.
#define RETURN_CAPABILITY(x) ZENTROP_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS ZENTROP_THREAD_ANNOTATION(no_thread_safety_analysis)
