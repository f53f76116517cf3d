// Memory hints for large pixel and file blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Asks the system to back the 2 MiB-aligned middle of a large block (8 MiB and up) with huge
// pages, which saves most of the page faults of the first pass over it. Only a hint: nothing
// changes when the system declines it.
void AdviseHugePages(void* block, size_t size);

// The machine's physical memory in bytes (0 when it cannot be told).
uint64_t PhysicalMemoryBytes();

}  // namespace platform
