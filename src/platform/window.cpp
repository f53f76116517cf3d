#include "platform/window.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

struct Entry {
  Window* window = nullptr;
  int busy = 0;  // redraws running outside the lock
};

// The lock is never held while a window redraws, so a redraw may wait for another thread that
// queries the registry. Unregistering waits for redraws running on other threads, so a window
// is never called after UnregisterWindow has returned.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::unordered_map<WindowHandle, Entry> windows;
  WindowHandle next = 1;  // handles are never reused
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::atomic<WindowHandle> g_mainWindow{0};

// Handles this thread is redrawing right now (a window may unregister itself while it redraws).
thread_local std::vector<WindowHandle> g_redrawing;

}  // namespace

WindowHandle RegisterWindow(Window* window) {
  if (!window) return 0;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const WindowHandle handle = registry.next++;
  registry.windows.emplace(handle, Entry{window, 0});
  return handle;
}

void UnregisterWindow(WindowHandle handle) {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  auto it = registry.windows.find(handle);
  if (it == registry.windows.end()) return;
  WindowHandle expected = handle;
  g_mainWindow.compare_exchange_strong(expected, 0);
  it->second.window = nullptr;  // invalid from now on
  const int own = static_cast<int>(std::count(g_redrawing.begin(), g_redrawing.end(), handle));
  registry.idle.wait(lock, [&] {
    auto entry = registry.windows.find(handle);
    return entry == registry.windows.end() || entry->second.busy <= own;
  });
  if (own == 0) registry.windows.erase(handle);
  // Otherwise this thread's own redraw removes the entry when it returns.
}

bool IsWindow(WindowHandle handle) {
  if (handle == 0) return false;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.windows.find(handle);
  return it != registry.windows.end() && it->second.window;
}

bool RedrawWindow(WindowHandle handle) {
  Registry& registry = TheRegistry();
  Window* window = nullptr;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(handle);
    if (it == registry.windows.end() || !it->second.window) return false;
    window = it->second.window;
    ++it->second.busy;
  }
  g_redrawing.push_back(handle);
  struct Done {
    Registry& registry;
    WindowHandle handle;
    ~Done() {
      g_redrawing.pop_back();
      std::lock_guard lock(registry.mutex);
      Entry& entry = registry.windows.at(handle);
      if (--entry.busy == 0 && !entry.window) registry.windows.erase(handle);
      registry.idle.notify_all();
    }
  } done{registry, handle};
  window->RedrawNow();
  return true;
}

void SetMainWindow(WindowHandle handle) {
  g_mainWindow.store(handle);
}

WindowHandle MainWindow() {
  return g_mainWindow.load();
}

uint32_t DropHandle::QueryLength(uint32_t index) const {
  if (index >= items_.size()) return 0;
  return static_cast<uint32_t>(std::min<size_t>(items_[index].size(), UINT32_MAX - 1));
}

uint32_t DropHandle::QueryItem(uint32_t index, char* buffer, uint32_t size) const {
  if (index >= items_.size()) return 0;
  if (!buffer) return QueryLength(index);
  if (size == 0) return 0;
  const std::string& item = items_[index];
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(item.size(), size - 1));
  std::memcpy(buffer, item.data(), n);
  buffer[n] = '\0';
  return n;
}

}  // namespace platform
