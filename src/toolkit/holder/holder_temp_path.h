// Temporary file names of the holder, in the process's private temporary folder.
#pragma once

#include <string>

// The temporary folder followed by stem.extension, or stem2.extension, stem3.extension, ...:
// the first candidate that names no readable file. Nothing is created on disk. Without a
// temporary folder the folder part is empty.
std::string HolderTempPath(const std::string& stem, const std::string& extension);

// The stem and extension the holder asks for.
inline constexpr const char* kHolderTempStem = "RODOZAZAZODOZ";
inline constexpr const char* kHolderTempExtension = "TEMP";

// The folder part of a path: everything up to and including the last "/".
std::string HolderPathFolder(const std::string& path);
// The file name without its extension: the part after the last "/", cut at its last ".".
std::string HolderPathTitle(const std::string& path);
