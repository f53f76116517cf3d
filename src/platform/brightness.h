// How bright a picture is, from a quick look: for choosing frames before a stack is mixed.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The mean of r + g + b over the pixels of the picture at path (0 to 765; premultiplied values,
// as the decoders give them). JPEG is decoded at 1/8 scale by the library's scaled decoding
// (never from an embedded thumbnail); other formats are decoded in full, in bands of rows where
// they can be. Nothing, with a one-line reason in LastError(), when the file cannot be decoded.
std::optional<double> PictureBrightness(const std::string& path);

}  // namespace platform
