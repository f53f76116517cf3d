/*
 * Keeps one process-wide map from resource id to bytes, guarded by a mutex for both registering
 * and lookup. The map holds spans, not copies, so the registered arrays must outlive every use.
 * LoadBitmapResource decodes after FindResource has released the lock.
 */
#include "platform/resources.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/bmp_reader.h"
#include "platform/types.h"

namespace platform {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<int, std::span<const uint8_t>> entries;
};

// Built on first use, so registrations from static initialisers of any unit are safe.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

// A repeated id takes the later entry. Null data becomes an empty span, which LoadBitmapResource
// reports as missing.
void RegisterResources(std::span<const ResourceEntry> entries) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  for (const ResourceEntry& e : entries)
    r.entries[e.id] = std::span<const uint8_t>(e.data, e.data ? e.size : 0);
}

std::span<const uint8_t> FindResource(int id) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(id);
  return it == r.entries.end() ? std::span<const uint8_t>() : it->second;
}

std::unique_ptr<Bitmap> LoadBitmapResource(int id, BmpLoadMode mode) {
  std::span<const uint8_t> bytes = FindResource(id);
  if (bytes.empty()) {
    SetLastError("no bitmap resource " + std::to_string(id));
    return nullptr;
  }
  return LoadBmpMemory(bytes.data(), bytes.size(), mode);
}

}  // namespace platform
