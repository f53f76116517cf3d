// The thread pool's policies: every index once, exceptions, nested loops, progress, and
// threads that cannot be started.
#include "platform/parallel.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Index i of a loop of count ran exactly once.
void ExpectEachOnce(const std::vector<std::atomic<int>>& runs) {
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;
}

TEST(ThreadPoolTest, RunsEveryIndexOnce) {
  struct Case {
    size_t workers;
    size_t count;
  };
  // With no workers the calling thread has to run the loop alone. The other cases cover an empty
  // loop, fewer tasks than workers and far more tasks than workers.
  const Case cases[] = {{0, 0}, {0, 1}, {0, 50}, {3, 0}, {3, 1}, {3, 2}, {3, 1000}, {8, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.count << " tasks");
    platform::ThreadPool pool(c.workers);
    EXPECT_EQ(pool.Workers(), c.workers);
    std::vector<std::atomic<int>> runs(c.count);
    pool.For(c.count, [&](size_t i) { ++runs[i]; });
    ExpectEachOnce(runs);
  }
}

TEST(ThreadPoolTest, AThrowingTaskIsRethrownOnceAfterEveryRunningTaskEnded) {
  for (size_t workers : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(workers);
    platform::ThreadPool pool(workers);
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    int caught = 0;
    try {
      pool.For(200, [&](size_t i) {
        ++running;
        ++started;
        std::this_thread::yield();
        --running;
        // Tasks 3, 10, 17 and so on throw, so with workers several may fail at once, yet only one
        // exception may leave the loop. The running count drops before the throw, so a failed task
        // does not stay counted.
        if (i % 7 == 3) throw std::runtime_error("task " + std::to_string(i));
      });
    } catch (const std::runtime_error&) {
      ++caught;
      EXPECT_EQ(running.load(), 0);  // nothing still runs once the loop has thrown
    }
    EXPECT_EQ(caught, 1);
    // The tasks not yet started when the first one threw are skipped.
    if (workers == 0) {
      // Without workers the indices run in order: 0, 1 and 2 succeed and 3 throws, which makes
      // four started. With workers the number depends on timing and is not checked.
      EXPECT_EQ(started.load(), 4);
    }

    // The pool is as good as new afterwards.
    std::vector<std::atomic<int>> runs(64);
    pool.For(runs.size(), [&](size_t i) { ++runs[i]; });
    ExpectEachOnce(runs);
  }
}

TEST(ThreadPoolTest, NestedLoopsFinishEvenWithEveryWorkerBusy) {
  for (size_t workers : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(workers);
    platform::ThreadPool pool(workers);
    std::vector<std::atomic<int>> runs(8 * 8 * 8);
    pool.For(8, [&](size_t a) {
      // The inner loops start from inside tasks, so workers can all be held by outer ones. A For
      // that merely waited for a free worker would hang here. The slot (a * 8 + b) * 8 + c runs
      // from 0 to 511.
      pool.For(8, [&](size_t b) { pool.For(8, [&](size_t c) { ++runs[(a * 8 + b) * 8 + c]; }); });
    });
    ExpectEachOnce(runs);
  }
}

TEST(ThreadPoolTest, ProgressIsReportedOnTheCallingThreadUpToTheCount) {
  for (size_t workers : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(workers);
    platform::ThreadPool pool(workers);
    const std::thread::id caller = std::this_thread::get_id();
    // Reports and onCaller are plain variables, which is sound only while progress arrives on the
    // calling thread.
    std::vector<size_t> reports;
    bool onCaller = true;
    pool.For(
        100, [](size_t) { std::this_thread::yield(); },
        [&](size_t finished) {
          onCaller = onCaller && std::this_thread::get_id() == caller;
          reports.push_back(finished);
        });
    EXPECT_TRUE(onCaller);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 100u);
    // Reports must rise strictly but may skip values, so a loop may report 3 and then 7. Only the
    // final 100 is required.
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
  }
}

TEST(ThreadPoolTest, AThrowingProgressReportEndsTheLoopLikeATask) {
  platform::ThreadPool pool(2);
  std::atomic<int> running{0};
  int calls = 0;
  EXPECT_THROW(pool.For(
                   100,
                   [&](size_t) {
                     ++running;
                     std::this_thread::yield();
                     --running;
                   },
                   [&](size_t) {
                     ++calls;
                     throw std::bad_alloc();
                   }),
               std::bad_alloc);
  EXPECT_EQ(calls, 1);  // not called again after it threw
  EXPECT_EQ(running.load(), 0);
}

TEST(ThreadPoolTest, ThreadsThatCannotStartLeaveFewerWorkers) {
  struct Case {
    int startable;  // threads the system grants before refusing
    size_t expected;
  };
  const Case cases[] = {{0, 0}, {2, 2}, {10, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startable);
    int granted = 0;
    // The second argument stands in for starting a thread and throws the error type std::thread
    // itself uses. In the case {2, 2} the third request fails and the pool keeps two workers; in
    // {10, 4} the pool asks for only four.
    platform::ThreadPool pool(4, [&](std::function<void()> body) {
      if (granted == c.startable) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++granted;
      return std::thread(std::move(body));
    });
    EXPECT_EQ(pool.Workers(), c.expected);
    std::vector<std::atomic<int>> runs(100);
    pool.For(runs.size(), [&](size_t i) { ++runs[i]; });
    ExpectEachOnce(runs);
  }
}

TEST(ThreadPoolTest, TheSharedPoolLeavesOneCoreToTheCaller) {
  std::vector<std::atomic<int>> runs(300);
  platform::ParallelFor(runs.size(), [&](size_t i) { ++runs[i]; });
  ExpectEachOnce(runs);
  // hardware_concurrency may return 0 when the count is unknown. The max then makes the bound 1,
  // so the pool must have no workers at all.
  EXPECT_LT(platform::SharedThreadPool().Workers(),
            std::max(1u, std::thread::hardware_concurrency()));
}

TEST(ThreadPoolTest, UsableCoresHonoursALimitUntilItIsLifted) {
  const size_t cores = platform::UsableCores();
  // A limit can only lower the number: cores + 5 still gives cores, and a limit of 2 on a single
  // core gives 1.
  for (size_t limit : {size_t{1}, size_t{2}, cores + 5}) {
    platform::LimitUsableCores(limit);
    EXPECT_EQ(platform::UsableCores(), std::min(limit, cores)) << limit;
  }
  // Zero lifts the limit, which also keeps it from affecting tests that run later in the same
  // process.
  platform::LimitUsableCores(0);
  EXPECT_EQ(platform::UsableCores(), cores);
}

}  // namespace
