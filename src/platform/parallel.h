// Parallel loops over one process-wide pool of worker threads. Nothing else starts threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// A non-owning reference to something callable, valid for as long as the callable lives; cheap
// to copy and never allocates.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
  noexcept  // NOLINT: converts implicitly, like std::function
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

using ParallelTask = FunctionRef<void(size_t index)>;
using ParallelProgress = FunctionRef<void(size_t finished)>;

// Worker threads that run the tasks of parallel loops. The thread calling For always works on
// its own loop too, so a loop finishes even when every worker is busy, and a task may itself run
// a loop (nested loops share the same workers instead of starting more threads).
class ThreadPool {
 public:
  // Starts a worker thread; the default starts a std::thread. A starter that throws
  // std::system_error (as std::thread does when the system has no more threads) leaves the pool
  // with fewer workers.
  using StartThread = std::function<std::thread(std::function<void()>)>;

  explicit ThreadPool(size_t workers, StartThread start = {});
  // Stops and joins the workers; no loop may be running.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The workers that did start.
  size_t Workers() const { return workers_.size(); }

  // Runs task(0) .. task(count - 1), each once, in any order and on any of the workers or the
  // calling thread, and returns when all have finished.
  // A task that throws: tasks not yet started are skipped, the running ones are waited for, and
  // the first exception is rethrown here, once.
  // With onProgress: called on the calling thread, between its own tasks, each time the number
  // of finished tasks has grown (the last call gives count). If it throws, that counts as a
  // task's exception.
  void For(size_t count, ParallelTask task);
  void For(size_t count, ParallelTask task, ParallelProgress onProgress);

 private:
  struct Loop;
  void For(size_t count, ParallelTask task, const ParallelProgress* onProgress);
  void Work();
  Loop* FindWork();
  // Runs index i of loop (claimed under the lock, which is held again on return).
  void RunClaimed(std::unique_lock<std::mutex>& lock, Loop& loop, size_t i);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Loop*> loops_;  // open loops, newest last
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process-wide pool: one worker less than the usable cores, as the calling thread makes up
// the last one. Started on first use.
ThreadPool& SharedThreadPool();

// SharedThreadPool().For(...): the way to spread work over the cores.
inline void ParallelFor(size_t count, ParallelTask task) {
  SharedThreadPool().For(count, task);
}
inline void ParallelFor(size_t count, ParallelTask task, ParallelProgress onProgress) {
  SharedThreadPool().For(count, task, onProgress);
}

}  // namespace platform
