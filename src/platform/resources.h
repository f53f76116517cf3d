// Numbered resources embedded into the program at build time (cmake/Resources.cmake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/bitmap.h"
#include "platform/bmp_reader.h"

namespace platform {

struct ResourceEntry {
  int id;
  const uint8_t* data;
  size_t size;
};

// Registers a table of resources (the generated code of quillmere_add_resources calls this
// from a static initialiser of the executable). Safe to call from several translation units.
void RegisterResources(std::span<const ResourceEntry> entries);

// The bytes of resource id; an empty span when there is none.
std::span<const uint8_t> FindResource(int id);

// LoadBitmapA: the BMP resource id as a device bitmap in the screen format; with
// BmpLoadMode::Native, as LoadImageA with LR_CREATEDIBSECTION makes it: a DIB section in the
// picture's own format. Null when there is no such resource or it is not a readable BMP.
std::unique_ptr<Bitmap> LoadBitmapResource(int id, BmpLoadMode mode = BmpLoadMode::ScreenFormat);

}  // namespace platform
