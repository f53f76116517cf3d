#include "mix/path_list.h"

#include <string>

namespace {

// Room for one element first, then 20 more each time the array is full.
constexpr size_t kGrowBy = 20;

}  // namespace

CKVR_PathList::CKVR_PathList() = default;

CKVR_PathList::~CKVR_PathList() {
  // Elements go from index 0 upward, then the storage.
  for (CKVR_Path& path : m_paths) path.m_strPath = std::string();
  m_paths.clear();
}

int CKVR_PathList::AddDroppedFiles(const platform::DropHandle& drop) {
  const uint32_t count = drop.QueryCount();
  if (count < 1) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = drop.QueryLength(i);
    if (length == 0) continue;
    std::string text(length, '\0');
    // The string's own storage holds length + 1 bytes, room for the terminating zero.
    const uint32_t copied = drop.QueryItem(i, text.data(), length + 1);
    text.resize(copied < length ? copied : length);
    if (text.empty()) continue;
    if (m_paths.size() == m_paths.capacity()) {
      m_paths.reserve(m_paths.empty() ? 1 : m_paths.size() + kGrowBy);
    }
    m_paths.emplace_back(std::move(text));
  }
  return 1;
}
