/*
 * Turns output rows into preview points on the host's surface, and words what goes wrong with a
 * run's files. PreviewPlotter picks the output columns that can show; Gather reads their colours
 * without changing the plotter, and Draw passes them row by row to a MixPreview such as
 * SurfacePreview. Draw carries the last point from call to call, so bands must reach it in order
 * from the top. ReasonOf takes the path off a file error and AboutOutput puts the output's name in
 * front.
 */
#include "mix/run_parts.h"

#include <span>

#include "mix/mix_engine_impl.h"
#include "platform/bitmap.h"
#include "toolkit/images/bmp_alpha32.h"

namespace mix_detail {

// Both scales are preview pixels per output pixel. With 8 columns on a client 4 wide, sx is 0.5,
// so columns_ becomes 0, 2, 4, 6 and xs_ 0, 1, 2, 3. The width must be at least 1, because Draw
// reads xs_.front().
PreviewPlotter::PreviewPlotter(int width, int height, const platform::Rect& client)
    : sy_(static_cast<double>(client.bottom - client.top) / height) {
  const double sx = static_cast<double>(client.right - client.left) / width;
  for (int x = 0; x < width; ++x) {
    const int px = static_cast<int>(x * sx);
    // The test for x == 0 comes first because back() may not be called on an empty vector.
    if (x == 0 || px != xs_.back()) {
      columns_.push_back(x);
      xs_.push_back(px);
    }
  }
}

std::vector<uint32_t> PreviewPlotter::Gather(int yBegin, int yEnd, const uint32_t* first,
                                             ptrdiff_t step) const {
  std::vector<uint32_t> colours(static_cast<size_t>(yEnd - yBegin) * columns_.size());
  uint32_t* to = colours.data();
  for (int y = yBegin; y < yEnd; ++y) {
    const uint32_t* row = first + (y - yBegin) * step;
    for (const int x : columns_) *to++ = ReportedColour(row[x]);
  }
  return colours;
}

long PreviewPlotter::Draw(int yBegin, int yEnd, const std::vector<uint32_t>& colours,
                          MixPreview& preview) {
  long drawn = 0;
  const std::span<const int> xs(xs_);
  for (int y = yBegin; y < yEnd; ++y) {
    const int py = static_cast<int>(y * sy_);
    // Only the row's first point can equal the last one drawn.
    const size_t first = xs_.front() == lastX_ && py == lastY_ ? 1 : 0;
    // After any row, lastX_ is the last entry of xs_, so a later row skips its point only when
    // there is a single preview column; count is then 0 if the preview row repeats too.
    const size_t count = xs_.size() - first;
    if (count > 0) {
      // Gather stores a colour for every candidate, the skipped one included, so a row's stride is
      // xs_.size() and not count.
      const size_t at = static_cast<size_t>(y - yBegin) * xs_.size() + first;
      preview.DrawPoints(py, xs.subspan(first),
                         std::span<const uint32_t>(colours).subspan(at, count));
    }
    drawn += static_cast<long>(count);
    lastX_ = xs_.back();
    lastY_ = py;
  }
  return drawn;
}

SurfacePreview::SurfacePreview(MixHost& host, platform::Surface& surface)
    : host_(host), surface_(surface) {
  header_.biHeight = 1;
  header_.biPlanes = 1;
  header_.biBitCount = 32;
  header_.biCompression = platform::kBiRgb;
}

void SurfacePreview::DrawPoints(int y, std::span<const int> xs, std::span<const uint32_t> colours) {
  // Points side by side (an output at least as wide as the client) go to a 32-bit surface as
  // one row of pixels, which writes each exactly as a point of its own would; any others one
  // by one.
  const int x0 = xs.front();
  const platform::Bitmap* bitmap = surface_.SelectedBitmap();
  bool adjacent = bitmap != nullptr && bitmap->BitsPerPixel() == 32;
  for (size_t i = 0; i < xs.size() && adjacent; ++i) adjacent = xs[i] == x0 + static_cast<int>(i);
  if (!adjacent) {
    for (size_t i = 0; i < xs.size(); ++i) surface_.SetPixel(xs[i], y, colours[i]);
    return;
  }
  row_.resize(colours.size());
  for (size_t i = 0; i < colours.size(); ++i) {
    const uint32_t c = colours[i];  // red | green << 8 | blue << 16 to the DIB's B, G, R, 0
    // For example, 0x332211 (red 0x11, green 0x22, blue 0x33) becomes 0x112233.
    row_[i] = (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
  }
  header_.biWidth = static_cast<int32_t>(row_.size());
  surface_.PutDib(x0, y, header_.biWidth, 1, 0, 0, 0, 1, row_.data(), header_);
}

void ForEachReporting(MixHost& host, bool progress, MixStage stage, size_t count,
                      platform::FunctionRef<void(size_t)> task) {
  if (!progress) {
    platform::ParallelFor(count, task);
    return;
  }
  platform::ParallelFor(count, task, [&](size_t done) {
    host.Progress(stage, static_cast<int>(done), static_cast<int>(count));
  });
}

int WriteMixedImage(const MixRequest& request, CKVR_BmpAlpha32& image, const std::string& path) {
  if (request.encoder == nullptr) return image.SaveBmp24(path.c_str());
  return SaveImageOpaque(image, path, *request.encoder, request.encodeOptions);
}

std::string AboutOutput(const std::string& target, const std::string& reason) {
  if (reason.empty()) return target + ": cannot be written";
  // A reason that already names the target stays as it is, so the name is not written twice.
  if (reason.rfind(target + ": ", 0) == 0) return reason;
  return target + ": " + reason;
}

std::string ReasonOf(const platform::FileError& e) {
  const std::string what = e.what();
  const std::string prefix = e.Path() + ": ";
  return what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
}

bool FitsOpenFileLimit(uint64_t count, std::string& detail) {
  constexpr uint64_t kSpareDescriptors = 32;
  uint64_t descriptors = platform::OpenFileLimit();
  // The limit is raised only when needed: 1000 files need 1032 descriptors, more than a limit of
  // 1024. If it stays at 1024, the message reports 992 as allowed.
  if (count + kSpareDescriptors > descriptors) descriptors = platform::RaiseOpenFileLimit();
  if (count + kSpareDescriptors <= descriptors) return true;
  detail = "too many inputs: " + std::to_string(count) +
           " files must be open at once, and this system allows " +
           std::to_string(descriptors > kSpareDescriptors ? descriptors - kSpareDescriptors : 0) +
           " (the open-file limit, ulimit -n)";
  return false;
}

}  // namespace mix_detail
