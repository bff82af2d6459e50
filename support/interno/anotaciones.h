// Clang's thread-safety annotations, internal to Mardek, and a mutex and its lock that
// carry them (std::mutex carries none in libstdc++). With -Wthread-safety, clang checks that
// each field marked GUARDED_BY(mu) is touched only with mu held and that each function
// marked REQUIRES(mu) is called with it held. Every other compiler (GCC, MinGW) sees the
// macros empty and the two classes as a plain std::mutex and std::unique_lock.
#ifndef MARDEK_ANOTACIONES_H
#define MARDEK_ANOTACIONES_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MK_ANOTACION(x) __attribute__((x))
#else
#define MK_ANOTACION(x)
#endif

#define CAPABILITY(x) MK_ANOTACION(capability(x))
#define SCOPED_CAPABILITY MK_ANOTACION(scoped_lockable)
#define GUARDED_BY(x) MK_ANOTACION(guarded_by(x))
#define ACQUIRED_BEFORE(...) MK_ANOTACION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) MK_ANOTACION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MK_ANOTACION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MK_ANOTACION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MK_ANOTACION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MK_ANOTACION(try_acquire_capability(__VA_ARGS__))

// A std::mutex that the analysis knows as a capability.
class CAPABILITY("mutex") Cerrojo {
public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
  friend class Cierre;
  std::mutex m_;
};

// Holds a Cerrojo for its scope (or from a tryLock that succeeded: std::adopt_lock), and
// lends it to a condition variable's waits. A predicate passed to espera or esperaMs reads
// guarded fields: mark the lambda REQUIRES(the cerrojo).
class SCOPED_CAPABILITY Cierre {
public:
  explicit Cierre(Cerrojo& c) ACQUIRE(c) : l_(c.m_) {}
  Cierre(Cerrojo& c, std::adopt_lock_t) REQUIRES(c) : l_(c.m_, std::adopt_lock) {}
  ~Cierre() RELEASE() {}
  void lock() ACQUIRE() { l_.lock(); }
  void unlock() RELEASE() { l_.unlock(); }

  template <class Pred>
  void espera(std::condition_variable& cv, Pred listo) {
    cv.wait(l_, listo);
  }
  // false when ms ran out with listo still false.
  template <class Pred>
  bool esperaMs(std::condition_variable& cv, int ms, Pred listo) {
    return cv.wait_for(l_, std::chrono::milliseconds(ms), listo);
  }

private:
  std::unique_lock<std::mutex> l_;
};

#endif
