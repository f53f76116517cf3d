#include "platform/parallel.h"

#include <exception>
#include <system_error>

#include "platform/threads.h"

namespace platform {

// One running For call. It lives on the calling thread's stack; workers touch it only under the
// pool's lock or while running a task of it, and the caller waits for those before it returns.
struct ThreadPool::Loop {
  Loop(size_t n, ParallelTask t) : count(n), task(t) {}

  size_t count;
  ParallelTask task;
  size_t next = 0;      // the next index to hand out; count once all are (or are skipped)
  size_t running = 0;   // tasks being run right now
  size_t finished = 0;  // tasks done, including those that threw
  std::exception_ptr error;
  std::condition_variable changed;  // a task of this loop finished
};

ThreadPool::ThreadPool(size_t workers, StartThread start) {
  if (!start) start = [](std::function<void()> body) { return std::thread(std::move(body)); };
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      workers_.push_back(start([this] { Work(); }));
    } catch (const std::system_error&) {
      break;  // fewer workers; the calling threads do the rest
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// The newest loop with an index left: a nested loop, started by a task of an older one, is the
// one its caller waits for.
ThreadPool::Loop* ThreadPool::FindWork() {
  for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
    if ((*it)->next < (*it)->count) return *it;
  }
  return nullptr;
}

void ThreadPool::RunClaimed(std::unique_lock<std::mutex>& lock, Loop& loop, size_t i) {
  ++loop.running;
  lock.unlock();
  std::exception_ptr failed;
  try {
    loop.task(i);
  } catch (...) {
    failed = std::current_exception();
  }
  lock.lock();
  --loop.running;
  ++loop.finished;
  if (failed && !loop.error) {
    loop.error = failed;
    loop.next = loop.count;  // skip what has not started
  }
  // Under the lock: the caller cannot return (and destroy loop) before this is done.
  loop.changed.notify_all();
}

void ThreadPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    Loop* loop = FindWork();
    if (loop == nullptr) {
      if (stopping_) return;
      wake_.wait(lock);
      continue;
    }
    RunClaimed(lock, *loop, loop->next++);
  }
}

void ThreadPool::For(size_t count, ParallelTask task) {
  For(count, task, nullptr);
}

void ThreadPool::For(size_t count, ParallelTask task, ParallelProgress onProgress) {
  For(count, task, &onProgress);
}

void ThreadPool::For(size_t count, ParallelTask task, const ParallelProgress* onProgress) {
  if (count == 0) return;
  Loop loop(count, task);
  std::unique_lock<std::mutex> lock(mutex_);
  const bool shared = count > 1 && !workers_.empty();
  if (shared) {
    loops_.push_back(&loop);
    if (count - 1 >= workers_.size()) {
      wake_.notify_all();
    } else {
      for (size_t i = 1; i < count; ++i) wake_.notify_one();
    }
  }

  size_t reported = 0;
  bool reporting = onProgress != nullptr;
  while (true) {
    if (reporting && !loop.error && loop.finished > reported) {
      reported = loop.finished;
      lock.unlock();
      std::exception_ptr failed;
      try {
        (*onProgress)(reported);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed) {
        reporting = false;
        if (!loop.error) loop.error = failed;
        loop.next = loop.count;
      }
      continue;
    }
    if (loop.next < loop.count) {
      RunClaimed(lock, loop, loop.next++);
      continue;
    }
    if (loop.running == 0) break;
    loop.changed.wait(lock);
  }

  if (shared) std::erase(loops_, &loop);
  lock.unlock();
  if (loop.error) std::rethrow_exception(loop.error);
}

ThreadPool& SharedThreadPool() {
  // Never destroyed: a loop may still run while the process exits, and idle workers cost
  // nothing.
  static ThreadPool* const pool = new ThreadPool(UsableCores() - 1);
  return *pool;
}

}  // namespace platform
