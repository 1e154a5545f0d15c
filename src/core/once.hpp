// One-time creation of a process-wide object under the interpreter lock.
// A thread that finds the creation in progress on another thread releases the
// interpreter lock while it waits, so that the other thread can finish.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
      {
        std::unique_lock lock(mutex_);
        if (state_ == kDone) return value_.load(std::memory_order_relaxed);
        if (state_ == kEmpty) {
          state_ = kRunning;
          lock.unlock();
          T* made = make();
          lock.lock();
          value_.store(made, std::memory_order_release);
          state_ = made ? kDone : kEmpty;
          ready_.notify_all();
          return made;
        }
      }
      PyThreadState* saved = PyEval_SaveThread();
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return state_ != kRunning; });
      }
      PyEval_RestoreThread(saved);
    }
  }

  // The object if it has been made, else nullptr; takes no lock.
  T* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  enum State { kEmpty, kRunning, kDone };
  std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = kEmpty;
  std::atomic<T*> value_ = nullptr;
};

}  // namespace tavrik
