// What every libtiff client of ours opens with, for the TIFF codec and the row encoder alike.
#pragma once

#include <tiffio.h>

#include <memory>

namespace platform {

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using TiffOptions = std::unique_ptr<TIFFOpenOptions, TiffOptionsFree>;

// Open options that send libtiff's errors to onError (with user) and drop its warnings, capping
// single allocations at maxSingleAlloc when it is positive. The process-wide handlers, which a
// few libtiff paths still use, are silenced once. Null when memory runs out.
TiffOptions MakeTiffOptions(TIFFErrorHandlerExtR onError, void* user, tmsize_t maxSingleAlloc);

}  // namespace platform
