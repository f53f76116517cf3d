/*
 * Tests the window registry and the copying of dropped file paths into caller buffers. A handle is
 * followed from RegisterWindow through redraws and lookups to UnregisterWindow, first on one
 * thread and then with several. Where removal meets a redraw in progress, atomic flags fix the
 * order of events between the threads. DropHandle is tested apart from the registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/window.h"

namespace platform {
namespace {

struct CountingWindow : Window {
  int redraws = 0;
  void RedrawNow() override { ++redraws; }
};

TEST(WindowTest, RegistryValidity) {
  CountingWindow w;
  EXPECT_FALSE(IsWindow(0));
  EXPECT_EQ(RegisterWindow(nullptr), 0u);
  const WindowHandle h = RegisterWindow(&w);
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_TRUE(RedrawWindow(h));
  EXPECT_EQ(w.redraws, 1);

  // Unregistering the main window also clears that role: MainWindow goes from h back to 0.
  SetMainWindow(h);
  EXPECT_EQ(MainWindow(), h);
  UnregisterWindow(h);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(RedrawWindow(h));
  EXPECT_EQ(w.redraws, 1);
  EXPECT_EQ(MainWindow(), 0u);

  // A new registration never revives an old handle.
  const WindowHandle again = RegisterWindow(&w);
  EXPECT_NE(again, h);
  EXPECT_FALSE(IsWindow(h));
  UnregisterWindow(again);
}

TEST(WindowTest, ConcurrentRegistration) {
  CountingWindow w;
  // Sized before the threads start, since each thread keeps a reference to its own list and so
  // appends without a lock.
  std::vector<std::vector<WindowHandle>> handles(4);
  std::vector<std::thread> threads;
  for (auto& list : handles)
    threads.emplace_back([&w, &list] {
      for (int i = 0; i < 200; ++i) list.push_back(RegisterWindow(&w));
    });
  for (auto& t : threads) t.join();
  std::vector<WindowHandle> all;
  for (auto& list : handles) all.insert(all.end(), list.begin(), list.end());
  // Sorting puts equal handles side by side, so one pass finds a duplicate among the 4 * 200 =
  // 800.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (WindowHandle h : all) {
    EXPECT_TRUE(IsWindow(h));
    UnregisterWindow(h);
  }
}

// A window that unregisters itself while it redraws, and one that another thread unregisters
// while it redraws: neither deadlocks, and the window is not called after UnregisterWindow.
TEST(WindowTest, UnregisterDuringRedraw) {
  struct SelfRemoving : Window {
    WindowHandle handle = 0;
    void RedrawNow() override { UnregisterWindow(handle); }
  } self;
  self.handle = RegisterWindow(&self);
  EXPECT_TRUE(RedrawWindow(self.handle));
  EXPECT_FALSE(IsWindow(self.handle));

  struct Slow : Window {
    std::atomic<bool> started{false}, release{false}, finished{false};
    void RedrawNow() override {
      started = true;
      while (!release) std::this_thread::yield();
      finished = true;
    }
  } slow;
  const WindowHandle h = RegisterWindow(&slow);
  std::thread redraw([&] { RedrawWindow(h); });
  while (!slow.started) std::this_thread::yield();
  std::atomic<bool> unregistered{false};
  std::thread remover([&] {
    UnregisterWindow(h);
    unregistered = true;
  });
  while (IsWindow(h)) std::this_thread::yield();
  // IsWindow is already false while RedrawNow still spins, so the remover should be waiting inside
  // UnregisterWindow. The pause gives a call that does not wait the time to return and set the
  // flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Not an ASSERT: returning here would destroy joinable threads, which ends the process.
  EXPECT_FALSE(unregistered);
  slow.release = true;
  remover.join();
  redraw.join();
  EXPECT_TRUE(slow.finished);
  EXPECT_FALSE(RedrawWindow(h));
}

TEST(DropHandleTest, QueriesFollowTheDropOrder) {
  const DropHandle drop({"/a/b.png", "", "/c.jpg"});
  EXPECT_EQ(drop.QueryCount(), 3u);
  EXPECT_EQ(drop.QueryLength(0), 8u);
  EXPECT_EQ(drop.QueryLength(1), 0u);
  EXPECT_EQ(drop.QueryLength(3), 0u);

  // size counts the closing zero and copied does not: 9 bytes hold the 8 characters of /a/b.png,
  // while 8 bytes hold 7 and the zero.
  struct Case {
    uint32_t index, size, copied;
    const char* text;
  } cases[] = {
      {0, 64, 8, "/a/b.png"}, {0, 9, 8, "/a/b.png"}, {0, 8, 7, "/a/b.pn"},
      {0, 1, 0, ""},          {1, 64, 0, ""},        {2, 4, 3, "/c."},
  };
  for (const Case& c : cases) {
    char buffer[80];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(drop.QueryItem(c.index, buffer, c.size), c.copied);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past the given size";
  }
  char untouched = 'x';
  EXPECT_EQ(drop.QueryItem(0, &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'x');
  EXPECT_EQ(drop.QueryItem(5, &untouched, 1), 0u);
  EXPECT_EQ(DropHandle().QueryCount(), 0u);
}

}  // namespace
}  // namespace platform
