// The platform layer's size limits, side by side: what is refused before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The largest image (width x height) that any decoder, reader or image constructor of the
// platform layer accepts: 256 Mi pixels, 1 GiB at 32 bits. A file that declares more is
// refused before anything is allocated.
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 28;

// True for a picture size that is positive and within kMaxImagePixels.
constexpr bool ImageSizeAllowed(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImagePixels && height <= kMaxImagePixels &&
         width * height <= kMaxImagePixels;
}

// The largest image file that is read at all: 8 bytes a pixel of the largest accepted picture
// (16-bit RGBA stored uncompressed) and 1 MiB for headers, tables and metadata. A larger file
// could only hold a picture that would be refused anyway.
inline constexpr uint64_t kMaxImageFileBytes = uint64_t{kMaxImagePixels} * 8 + (uint64_t{1} << 20);

// Every whole-file read (decoders, the BMP reader, the holder's byte buffer) checks the size of
// the opened file against kMaxImageFileBytes before it allocates.

// Enough of a file's start for every format's content sniff: the icon's takes its whole
// directory, up to 65535 entries of 16 bytes.
inline constexpr size_t kSniffBytes = 6 + 65535 * 16;

// How much of a file's start a header probe reads: room for the metadata that comes before the
// picture's own header in JPEG files (TIFF and HEIF probes read on where their header lies).
inline constexpr size_t kProbeHeadBytes = size_t{1} << 20;

// What a header probe may read beyond the head, in all: a TIFF's first directory with its tag
// values (the offsets and byte counts of up to a million strips or tiles, a profile or two), or
// a HEIF's meta box and the box headers before it.
inline constexpr uint64_t kMaxProbeReadBytes = uint64_t{32} << 20;
inline constexpr uint64_t kMaxProbeReads = 4096;

// JPEG: a Huffman-coded scan spends at least one bit on every 8 x 8 block of the full-size
// component, so a complete picture cannot hold more than 512 pixels per byte of file. (Measured
// with TurboJPEG on a flat grey 4096 x 4096 picture, the smallest it writes: 85 pixels per byte
// baseline, 255 progressive with optimised tables.) A file that declares more is refused before
// anything is allocated. Arithmetic coding can go further and is not held to this.
inline constexpr uint64_t kJpegMaxPixelsPerByte = 512;

// TIFF: uncompressed strips and tiles must hold every byte of the picture; compressed ones at
// least one byte for every 65536 pixels (above what Deflate, LZW, PackBits or JPEG reach, and
// above bilevel fax pages). Only the part of each strip or tile inside the file counts.
inline constexpr uint64_t kTiffMaxPixelsPerCodedByte = uint64_t{1} << 16;

// HEIF grids: at most this many tiles (a 16384 x 16384 picture in 256 x 256 tiles), and the
// tiles together no more pixels than kMaxImagePixels: each one is decoded separately.
inline constexpr int64_t kMaxHeifGridTiles = 4096;

// zlib's best ratio (a run of one byte value): no Deflate stream inflates to more than this many
// bytes per byte, which bounds what a PNG of a given length can hold.
inline constexpr uint64_t kDeflateMaxRatio = 1032;

// PNG: the most ancillary chunks kept while reading, the most memory one chunk may take, and
// the most bytes a compressed chunk may inflate to. None of the chunks we use come near them.
inline constexpr uint32_t kPngMaxCachedChunks = 64;
inline constexpr size_t kPngMaxChunkBytes = size_t{8} << 20;

// The run-wide memory budget: the decoded inputs and the output of one mix may take at most this
// share of the physical memory (in percent), unless QUILLMERE_MEMORY_LIMIT or the CLI's
// --memory-limit sets another size.
inline constexpr uint64_t kMemoryBudgetPercent = 50;
inline constexpr const char* kMemoryLimitVariable = "QUILLMERE_MEMORY_LIMIT";

// The largest ICC colour profile read from a file or embedded into one; real ones are a few
// kilobytes to a few hundred.
inline constexpr uint64_t kMaxIccProfileBytes = uint64_t{16} << 20;

// Reading a file's metadata (ReadImageMetadataFile) walks its records from the start and reads
// only the ones it keeps: at most the first kMetadataHeadBytes, two profiles' worth in all and
// kMaxMetadataRecords reads, whatever the file's size.
inline constexpr size_t kMetadataHeadBytes = size_t{64} << 10;
inline constexpr uint64_t kMaxMetadataReadBytes = 2 * kMaxIccProfileBytes + (uint64_t{1} << 20);
inline constexpr uint64_t kMaxMetadataRecords = uint64_t{1} << 16;

}  // namespace platform
