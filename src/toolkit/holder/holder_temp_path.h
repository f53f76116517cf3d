// Temporary file names of the holder, in the process's private temporary folder.
#pragma once

#include <string>

#include "toolkit/core/path.h"

// The stem and extension the holder asks for.
inline constexpr const char* kHolderTempStem = "RODOZAZAZODOZ";
inline constexpr const char* kHolderTempExtension = "TEMP";

// The temporary folder followed by stem.extension, or stem2.extension, stem3.extension, ...:
// the first candidate that names no readable file. Nothing is created on disk. Without a
// temporary folder the folder part is empty.
inline std::string HolderTempPath(const std::string& stem, const std::string& extension) {
  return CKVR_Path::MakeUniqueTempPath(stem, extension);
}
