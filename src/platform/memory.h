// Memory hints for large pixel and file blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Asks the system to back the 2 MiB-aligned middle of a large block (8 MiB and up) with huge
// pages, which saves most of the page faults of the first pass over it. Only a hint: nothing
// changes when the system declines it.
void AdviseHugePages(void* block, size_t size);

// The run-wide memory budget in bytes: what SetMemoryBudget set, else the size in
// $QUILLMERE_MEMORY_LIMIT (as ParseByteSize reads it), else kMemoryBudgetPercent of the physical
// memory. Work that would need more is refused up front, with a reason naming the budget,
// rather than left to the kernel's out-of-memory killer.
uint64_t MemoryBudget();
// 0 goes back to the default.
void SetMemoryBudget(uint64_t bytes);
bool WithinMemoryBudget(uint64_t bytes);
// Where the budget came from, for messages: "--memory-limit", "QUILLMERE_MEMORY_LIMIT" or
// "50% of physical memory".
std::string MemoryBudgetSource();

// "1073741824", "512M", "512MiB", "2G", "1.5g" (K, M, G, T, binary); nullopt for anything else
// or for 0.
std::optional<uint64_t> ParseByteSize(std::string_view text);
// "812 KiB", "1.5 GiB".
std::string FormatBytes(uint64_t bytes);
// The machine's physical memory in bytes (0 when it cannot be told).
uint64_t PhysicalMemoryBytes();

}  // namespace platform
