// Immortal<T>: process-wide state built on first use and never destroyed.
//
// The library's unload code (the shared object's destructor, DLL_PROCESS_DETACH) runs after
// the static destructors of its objects, both when a program is linked against the library
// and when a host dlopen()s it (or a module that depends on it): exit() runs the destructors
// registered with atexit first. State the unload hooks touch must therefore outlive every
// static destructor. An Immortal keeps its T in static storage and has no destructor, so no
// destructor is ever registered for it; what T holds is released by the unload hooks.
#pragma once

#include <new>
#include <utility>

namespace qv {

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qv
