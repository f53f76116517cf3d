// The encoders that compress on the pool: their files decode to the pixels given, and their bytes
// do not depend on how the rows are handed in.
#include "platform/parallel_encode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/image_metadata.h"
#include "platform/parallel.h"
#include "platform/row_encoder.h"
#include "platform/types.h"
#include "support/support.h"

namespace {

using platform::ArgbImage;
using platform::ParallelPngEncoder;
using platform::TiffStripEncoder;

struct Size {
  int width;
  int height;
};

// Gradients with grain, and for alpha every opacity: what photos and masks look like.
std::vector<uint32_t> Pixels(Size size, bool alpha) {
  std::vector<uint32_t> pixels(static_cast<size_t>(size.width) * size.height);
  // The fixed seed gives the same pixels for the same size and alpha on each call, which the byte
  // comparisons below rely on. The unsigned arithmetic wraps, so its overflow is well defined.
  uint32_t seed = 12345;
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t grain = (seed >> 16) & 15;
      // The grain is 0 to 15 and the mask wraps each gradient into a byte: at x = 40 with no
      // grain, red is 280 & 255 = 24.
      const uint32_t r = (x * 7 + grain) & 0xFF, g = (y * 3 + grain) & 0xFF, b = (x + y) & 0xFF;
      const uint32_t a = alpha ? (seed >> 8) & 0xFF : 0xFF;
      pixels[static_cast<size_t>(y) * size.width + x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  return pixels;
}

// The pixels through the parallel PNG encoder, handed in counts cycling through chunks.
std::vector<uint8_t> EncodePng(Size size, bool alpha, const std::vector<uint32_t>& pixels,
                               const std::vector<int>& chunks,
                               const std::vector<uint8_t>* profile = nullptr) {
  std::vector<uint8_t> file;
  auto sink = [&](const uint8_t* data, size_t n) {
    file.insert(file.end(), data, data + n);
    return true;
  };
  ParallelPngEncoder::Settings settings;
  settings.width = size.width;
  settings.height = size.height;
  settings.alpha = alpha;
  settings.iccProfile = profile;
  // Start, WriteRows and Finish are all given the same sink, so the file grows in the order of the
  // calls. The settings hold only a pointer to the profile, which stays the caller's and has to
  // outlive its use here.
  auto encoder = ParallelPngEncoder::Start(settings, sink);
  EXPECT_TRUE(encoder) << platform::LastError();
  // EXPECT_TRUE records a failure but does not leave the function, so this return is what keeps a
  // null encoder from being used below.
  if (!encoder) return {};
  int y = 0;
  // Chunks must not be empty and its counts must be positive, or the modulo divides by zero or y
  // stands still. For a height of 7 and chunks {5, 64, 1}, the calls carry 5 rows and then min(64,
  // 2) = 2.
  for (size_t c = 0; y < size.height; ++c) {
    const int count = std::min(chunks[c % chunks.size()], size.height - y);
    EXPECT_TRUE(encoder->WriteRows(pixels.data() + static_cast<size_t>(y) * size.width,
                                   static_cast<size_t>(size.width), count, sink));
    y += count;
  }
  EXPECT_TRUE(encoder->Finish(sink)) << platform::LastError();
  return file;
}

// Straight pixels as the decoders give them back: premultiplied.
std::unique_ptr<ArgbImage> Image(Size size, const std::vector<uint32_t>& pixels) {
  auto image = ArgbImage::Create(size.width, size.height);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      // Premultiplying loses colour where alpha is low, and all of it at alpha 0. A decoded
      // picture can therefore only be compared with pixels that went through the same step.
      image->SetPixel(x, y, pixels[static_cast<size_t>(y) * size.width + x]);
    }
  }
  return image;
}

// The IDAT chunks' data is one zlib stream, its Adler-32 right, holding every filtered row.
void ExpectOneZlibStream(const std::vector<uint8_t>& png, size_t filteredBytes) {
  std::vector<uint8_t> stream;
  // The walk starts after the 8-byte PNG signature. A chunk is a 4-byte length, a 4-byte type, its
  // data and a 4-byte CRC, hence the 12 bytes of overhead: an IHDR at 8 with 13 bytes of data puts
  // the next chunk at 33.
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = (size_t{png[at]} << 24) | (size_t{png[at + 1]} << 16) |
                          (size_t{png[at + 2]} << 8) | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
      // The zlib stream may be split between IDAT chunks at any byte, so the pieces have to be
      // joined before anything is inflated.
      stream.insert(stream.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
    }
    at += 12 + length;
  }
  // The spare byte exposes a stream that is too long: one extra byte makes size differ from
  // filteredBytes, and more than one makes uncompress fail for lack of room. Uncompress also
  // verifies the Adler-32.
  std::vector<uint8_t> raw(filteredBytes + 1);
  uLongf size = raw.size();
  ASSERT_EQ(Z_OK, uncompress(raw.data(), &size, stream.data(), stream.size()));
  EXPECT_EQ(filteredBytes, size);
}

// A failed ASSERT leaves only this helper, at the first row that differs, and the calling test
// goes on.
void ExpectSamePixels(const ArgbImage& a, const ArgbImage& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  for (int y = 0; y < a.Height(); ++y) {
    ASSERT_EQ(0, std::memcmp(a.Row(y), b.Row(y), static_cast<size_t>(a.Width()) * 4))
        << "row " << y;
  }
}

// One row; odd sizes; heights that are no multiple of the block; rows wider than a block.
std::vector<Size> Sizes() {
  // The heights follow the encoder's own block size for opaque rows, so they keep their meaning if
  // it changes: three blocks and 7 rows end in a partial block, two blocks end exactly on a
  // boundary.
  const int blockRows = ParallelPngEncoder::BlockRows(333, false);
  return {{1, 1}, {7, 1}, {5, 3}, {333, blockRows * 3 + 7}, {333, blockRows * 2}, {50000, 3}};
}

// libpng reads back the pixels given, and zlib the one stream with its check value.
TEST(ParallelPngEncoder, LibpngReadsBackThePixels) {
  platform::ImagingSession session;
  for (const bool alpha : {false, true}) {
    for (const Size size : Sizes()) {
      SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) +
                   (alpha ? " RGBA" : " RGB"));
      const std::vector<uint32_t> pixels = Pixels(size, alpha);
      const std::vector<uint8_t> file = EncodePng(size, alpha, pixels, {5, 64, 1});
      auto decoded = platform::DecodeImageMemory(file.data(), file.size());
      ASSERT_TRUE(decoded) << platform::LastError();
      ExpectSamePixels(*Image(size, pixels), *decoded);
      // A filtered row is one filter byte followed by 3 or 4 bytes per pixel. The 5 x 3 picture
      // gives 3 * (1 + 15) = 48 bytes as RGB and 3 * (1 + 20) = 63 as RGBA.
      ExpectOneZlibStream(file,
                          static_cast<size_t>(size.height) * (1 + size.width * (alpha ? 4 : 3)));
    }
  }
}

TEST(ParallelPngEncoder, BytesDoNotDependOnHowRowsArrive) {
  const Size size{333, ParallelPngEncoder::BlockRows(333, false) * 4 + 3};
  const std::vector<uint32_t> pixels = Pixels(size, false);
  // Handing over the whole picture in one call gives the reference. Single rows and the uneven
  // cycle 7, 64, 2 then have to produce the same file, although their calls end at other places
  // within the blocks.
  const std::vector<uint8_t> all = EncodePng(size, false, pixels, {size.height});
  EXPECT_EQ(all, EncodePng(size, false, pixels, {1}));
  EXPECT_EQ(all, EncodePng(size, false, pixels, {7, 64, 2}));
}

TEST(ParallelPngEncoder, CarriesTheProfile) {
  std::vector<uint8_t> profile(3000);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 31 / 7);
  const Size size{9, 4};
  const std::vector<uint8_t> file = EncodePng(size, false, Pixels(size, false), {4}, &profile);
  EXPECT_EQ(profile, platform::ReadImageMetadata(file.data(), file.size()).iccProfile);
  EXPECT_TRUE(platform::DecodeImageMemory(file.data(), file.size()));
}

TEST(ParallelPngEncoder, RefusesRowsBeyondThePictureAndAnEarlyFinish) {
  const Size size{4, 3};
  // The buffer has one row more than the picture, so the call with four rows points at readable
  // memory and is refused for its count alone.
  const std::vector<uint32_t> pixels = Pixels({4, 4}, false);
  auto sink = [](const uint8_t*, size_t) { return true; };
  ParallelPngEncoder::Settings settings;
  settings.width = size.width;
  settings.height = size.height;
  auto encoder = ParallelPngEncoder::Start(settings, sink);
  ASSERT_TRUE(encoder);
  EXPECT_FALSE(encoder->WriteRows(pixels.data(), 4, 4, sink));
  // The early finish needs an encoder of its own, because the first one has already refused a
  // call. Two of the three rows are accepted, and the missing third must make Finish fail.
  auto early = ParallelPngEncoder::Start(settings, sink);
  ASSERT_TRUE(early->WriteRows(pixels.data(), 4, 2, sink));
  EXPECT_FALSE(early->Finish(sink));
}

TEST(ParallelPngEncoder, StopsWhenTheSinkRefuses) {
  ParallelPngEncoder::Settings settings;
  settings.width = 300;
  settings.height = 2000;
  const std::vector<uint32_t> pixels = Pixels({300, 2000}, false);
  size_t written = 0;
  // The total keeps growing even when the sink refuses, so once it reaches 100000 each later call
  // is refused too. The raw RGB rows come to 300 * 2000 * 3 = 1800000 bytes.
  auto sink = [&](const uint8_t*, size_t n) { return (written += n) < 100000; };
  auto encoder = ParallelPngEncoder::Start(settings, sink);
  ASSERT_TRUE(encoder);
  // All rows go in with one call, so the refusal has to surface from WriteRows itself. Finish must
  // then fail as well and not report a complete file.
  EXPECT_FALSE(encoder->WriteRows(pixels.data(), 300, 2000, sink));
  EXPECT_FALSE(encoder->Finish(sink));
}

// Each strip is one zlib stream of horizontally differenced rows.
TEST(TiffStripEncoder, StripsHoldThePredictedRows) {
  for (const int samples : {3, 4}) {
    for (const Size size : Sizes()) {
      SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
      const std::vector<uint32_t> pixels = Pixels(size, samples == 4);
      TiffStripEncoder encoder(size.width, size.height, samples);
      const size_t rowBytes = static_cast<size_t>(size.width) * samples;
      std::vector<uint8_t> rows;
      uint32_t next = 0;
      auto sink = [&](uint32_t strip, const uint8_t* data, size_t n) {
        // Strips must reach the sink in order from 0 without gaps, although they are compressed on
        // the pool. The plain append to rows below depends on that.
        EXPECT_EQ(next++, strip);
        // The last strip may be shorter. With strips of 16 rows and a height of 40, strip 2 would
        // hold min(16, 40 - 32) = 8 rows.
        const size_t want =
            static_cast<size_t>(std::min(
                encoder.StripRows(), size.height - static_cast<int>(strip) * encoder.StripRows())) *
            rowBytes;
        std::vector<uint8_t> raw(want);
        uLongf got = want;
        EXPECT_EQ(Z_OK, uncompress(raw.data(), &got, data, n));
        EXPECT_EQ(want, got);
        rows.insert(rows.end(), raw.begin(), raw.end());
        return true;
      };
      for (int y = 0; y < size.height; y += 5) {
        ASSERT_TRUE(encoder.WriteRows(pixels.data() + static_cast<size_t>(y) * size.width,
                                      static_cast<size_t>(size.width), std::min(5, size.height - y),
                                      sink));
      }
      // There is no finishing call here: the WriteRows that brings the last row must also have
      // delivered the last strip, as the size check on the next line confirms.
      EXPECT_TRUE(encoder.Complete());
      ASSERT_EQ(rows.size(), rowBytes * size.height);
      for (int y = 0; y < size.height; ++y) {
        uint8_t* row = rows.data() + static_cast<size_t>(y) * rowBytes;
        // Undoes the differencing in place. The first pixel is stored as it is, and going left to
        // right means the neighbour added is already restored. Sums wrap at 256: 250 followed by a
        // difference of 10 gives 4.
        for (size_t i = samples; i < rowBytes; ++i)
          row[i] = static_cast<uint8_t>(row[i] + row[i - samples]);
        for (int x = 0; x < size.width; ++x) {
          const uint32_t v = pixels[static_cast<size_t>(y) * size.width + x];
          const uint8_t* p = row + static_cast<size_t>(x) * samples;
          // Samples are stored as R, G, B and then A. The result is compared with the straight
          // input, so the strips must hold colours that are not premultiplied.
          const uint32_t got = (samples == 4 ? uint32_t{p[3]} << 24 : 0xFF000000u) |
                               (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
          ASSERT_EQ(v, got) << x << ", " << y;
        }
      }
    }
  }
}

}  // namespace

namespace {

// WebP runs on libwebp's own threads and writes what its single-threaded simple encoder writes.
TEST(WebpEncoder, WritesTheSingleThreadedBytes) {
  const platform::ImageFormat* webp = nullptr;
  for (const platform::ImageFormat& f : platform::ImageFormats()) {
    // The address is used after the loop, so the format list has to outlive it.
    if (f.mimeType == "image/webp") webp = &f;
  }
  ASSERT_NE(webp, nullptr);
  for (const bool alpha : {false, true}) {
    const Size size{301, 203};
    const std::vector<uint32_t> pixels = Pixels(size, alpha);
    auto image = Image(size, pixels);
    std::vector<uint8_t> file;
    platform::EncodeOptions options;
    options.quality = 80;
    ASSERT_TRUE(webp->encode(*image, options, &file)) << platform::LastError();
    // The straight colours the encoder takes from the premultiplied picture.
    std::vector<uint32_t> straight(pixels.size());
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        // The round trip through premultiplied storage changes colours at low alpha, so the
        // reference has to be encoded from what the image gives back and not from the original
        // pixels.
        image->GetPixel(x, y, &straight[static_cast<size_t>(y) * size.width + x]);
      }
    }
    uint8_t* reference = nullptr;
    // A 0xAARRGGBB value lies in little-endian memory as B, G, R, A, which is the order this
    // function reads. The stride is in bytes, the quality must equal the one in options, and a
    // result of 0 means failure.
    const size_t bytes = WebPEncodeBGRA(reinterpret_cast<const uint8_t*>(straight.data()),
                                        size.width, size.height, size.width * 4, 80.0f, &reference);
    ASSERT_GT(bytes, 0u);
    // EXPECT rather than ASSERT, so a mismatch still reaches the WebPFree that releases libwebp's
    // buffer.
    EXPECT_EQ(std::vector<uint8_t>(reference, reference + bytes), file) << alpha;
    WebPFree(reference);
  }
}

}  // namespace

namespace {

// A full disk in the middle of a parallel encode (a file size limit stands in for it: writes
// past it fail with EFBIG): the encoder fails with the disk's reason, the old file stays, and
// nothing else is left in the folder.
TEST(ParallelEncoders, AFullDiskLeavesTheOldFileAndNoTemporary) {
  platform::ImagingSession session;
  // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/parallel_encode_test_XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string folder = name;
  const Size size{1000, 1000};
  const std::vector<uint32_t> pixels = Pixels(size, false);
  for (const char* mime : {"image/png", "image/tiff"}) {
    SCOPED_TRACE(mime);
    const std::string path = folder + "/out";
    { std::ofstream(path) << "old"; }
    bool ok = true;
    std::string reason;
    {
      const test_support::FileSizeLimit full(300000);  // a third of the file or so
      ASSERT_TRUE(full.Ok());
      auto encoder = platform::OpenRowEncoder(path, *platform::FindImageEncoder(mime), size.width,
                                              size.height, {});
      ok = encoder != nullptr;
      // As the streaming mix drives it: bands staged, their jobs run on the pool, then emitted.
      for (int y = 0; ok && y < size.height; y += 64) {
        const int jobs =
            encoder->StageRows(pixels.data() + static_cast<size_t>(y) * size.width,
                               static_cast<size_t>(size.width), std::min(64, size.height - y));
        ok = jobs >= 0;
        // A negative job count signals failure. The max keeps it from turning into a huge size_t,
        // so the loop then runs nothing.
        platform::ParallelFor(static_cast<size_t>(std::max(jobs, 0)),
                              [&](size_t j) { encoder->RunJob(static_cast<int>(j)); });
        // ParallelFor returns only when its jobs are done, so emitting happens on this thread with
        // finished data, one band after the other.
        ok = ok && encoder->EmitJobs();
      }
      ok = ok && encoder->Finish();
      // The reason is read before the block ends, since destroying the encoder or other calls
      // could change the last error. The folder is examined only after the encoder is gone.
      reason = platform::LastError();
    }
    EXPECT_FALSE(ok);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The system's own reason follows the prefix and is left open.
    EXPECT_EQ(reason.rfind("cannot write file: " + path + ": ", 0), 0u) << reason;
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "old");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"out"});
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
