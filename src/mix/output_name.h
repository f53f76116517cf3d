// The mixed file's title, built from the titles of all inputs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The longest file name (in bytes, extension included) that Linux file systems store.
inline constexpr size_t kMaxFileNameBytes = 255;

// Every title joined by "-", then "-Mix". When that title, a dot and extension would not fit
// in kMaxFileNameBytes, it is shortened deterministically: as many leading titles as fit, then
// "-and-N-more" for the N left out, then "-Mix"; when not even the first title fits whole, it is
// cut between two UTF-8 characters. A title that fits is returned exactly as built.
std::string MixOutputTitle(const std::vector<std::string>& titles, const std::string& extension);
