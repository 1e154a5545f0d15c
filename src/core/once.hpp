// One-time creation of a process-wide object under the interpreter lock.
// A thread that finds the creation in progress on another thread releases the
// interpreter lock while it waits, so that the other thread can finish.
//
// The cell is two atomics and nothing else: no mutex, no condition variable
// (whose wait needs a newer C++ runtime than the oldest systems that the
// wheels support). A waiter yields its processor until the creating thread
// is done; creation happens once per process, in microseconds, so a waiter
// is rare and brief.
#pragma once

#include <Python.h>

#include <atomic>
#include <thread>

namespace tavrik {

template <class T>
class OnceCell {
 public:
  // Returns the object, running make() if it does not exist yet. make()
  // returns nullptr on failure (with an exception set); the next call then
  // tries again.
  template <class Make>
  T* get(Make make) {
    for (;;) {
      State state = state_.load(std::memory_order_acquire);
      if (state == kDone) return value_.load(std::memory_order_relaxed);
      if (state == kEmpty && state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire)) {
        T* made = make();
        value_.store(made, std::memory_order_release);
        state_.store(made ? kDone : kEmpty, std::memory_order_release);
        return made;
      }
      // Another thread is making the object, and may need the interpreter
      // lock to finish it.
      PyThreadState* saved = PyEval_SaveThread();
      while (state_.load(std::memory_order_acquire) == kRunning) std::this_thread::yield();
      PyEval_RestoreThread(saved);
    }
  }

  // The object if it has been made, else nullptr; takes no lock.
  T* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  enum State { kEmpty, kRunning, kDone };
  std::atomic<State> state_ = kEmpty;
  std::atomic<T*> value_ = nullptr;
};

}  // namespace tavrik
