#include "mix/output_name.h"

#include <string>
#include <vector>

namespace {

constexpr const char* kMixSuffix = "-Mix";

// The longest prefix of text no longer than limit bytes that ends between two UTF-8 characters
// (never just before a continuation byte 10xxxxxx).
std::string CutAtCharacter(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string MixOutputTitle(const std::vector<std::string>& titles, const std::string& extension) {
  std::string full;
  for (size_t i = 0; i < titles.size(); ++i) full += (i > 0 ? "-" : "") + titles[i];
  full += kMixSuffix;
  // The name on disk is the title, a dot and the extension (no dot without one).
  const size_t extra = extension.empty() ? 0 : extension.size() + 1;
  if (titles.empty() || extra + 1 >= kMaxFileNameBytes) return full;
  const size_t budget = kMaxFileNameBytes - extra;
  if (full.size() <= budget) return full;

  const size_t count = titles.size();
  auto tail = [&](size_t kept) {
    if (kept >= count) return std::string(kMixSuffix);
    return "-and-" + std::to_string(count - kept) + "-more" + kMixSuffix;
  };
  // As many leading titles as fit whole (the whole list does not, or we would have returned).
  std::string head = titles[0];
  size_t kept = 1;
  if (head.size() + tail(kept).size() > budget) {
    // Not even the first title fits whole: cut it, keeping at least the tail.
    const size_t room = budget > tail(kept).size() ? budget - tail(kept).size() : 0;
    return CutAtCharacter(head, room) + tail(kept);
  }
  while (kept + 1 < count) {
    const size_t longer = head.size() + 1 + titles[kept].size();
    if (longer + tail(kept + 1).size() > budget) break;
    head += "-" + titles[kept];
    ++kept;
  }
  return head + tail(kept);
}
