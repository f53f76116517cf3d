#include "platform/window.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

struct Registry {
  // Recursive so that a window may register or query others while it redraws; the lock is held
  // during the redraw so the window cannot be unregistered under it from another thread.
  std::recursive_mutex mutex;
  std::unordered_map<WindowHandle, Window*> windows;
  WindowHandle next = 1;  // handles are never reused
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::atomic<WindowHandle> mainWindow{0};

}  // namespace

WindowHandle RegisterWindow(Window* window) {
  if (!window) return 0;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const WindowHandle handle = registry.next++;
  registry.windows.emplace(handle, window);
  return handle;
}

void UnregisterWindow(WindowHandle handle) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.windows.erase(handle);
  WindowHandle expected = handle;
  mainWindow.compare_exchange_strong(expected, 0);
}

bool IsWindow(WindowHandle handle) {
  if (handle == 0) return false;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.windows.count(handle) != 0;
}

bool RedrawWindow(WindowHandle handle) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.windows.find(handle);
  if (it == registry.windows.end()) return false;
  it->second->RedrawNow();
  return true;
}

void SetMainWindow(WindowHandle handle) {
  mainWindow.store(handle);
}

WindowHandle MainWindow() {
  return mainWindow.load();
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
