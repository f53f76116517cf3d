#include "mix/frame_sequence.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "mix/output_name.h"
#include "mix/run_parts.h"
#include "platform/file.h"
#include "platform/row_encoder.h"
#include "toolkit/core/path.h"

namespace mix_detail {

namespace {

constexpr size_t kMinDigits = 4;

// What one row encoder of a picture this wide keeps, from peak memory measured with hundreds
// open at once, with room to spare: JPEG keeps 16 rows of three planes and its output buffer;
// PNG and TIFF a block of rows being gathered, one being compressed and the deflate state.
uint64_t RowEncoderBytes(const FrameOptions& frames, int64_t width) {
  const uint64_t w = static_cast<uint64_t>(width);
  if (frames.encoder == nullptr) return 64 * 1024 + w * 4;  // BMP: one band of rows at a time
  if (frames.encoder->mimeType == "image/jpeg") return 256 * 1024 + 80 * w;
  return 1024 * 1024 + 16 * w;
}

}  // namespace

std::string FrameFileName(const std::string& folder, const std::string& title, size_t k,
                          size_t count, const std::string& extension) {
  const size_t digits = std::max(kMinDigits, std::to_string(count).size());
  std::string number = std::to_string(k);
  number.insert(0, digits - std::min(digits, number.size()), '0');
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + title + "-" + number + "." + extension;
}

std::vector<std::string> FramePaths(const MixRequest& request, const std::vector<MixFile>& files,
                                    size_t count) {
  const FrameOptions& frames = request.frames;
  const std::string extension = frames.encoder != nullptr ? frames.encoder->extension : "bmp";
  std::string title;
  if (!request.outputPath.empty()) {
    title = CKVR_Path(request.outputPath).GetTitle();
  } else {
    // The output's own title, shortened as it is, but to leave room for "-0001.jpg".
    std::vector<std::string> titles;
    titles.reserve(files.size());
    for (const MixFile& file : files) titles.push_back(CKVR_Path(file.path).GetTitle());
    const std::string number = FrameFileName("", "", count, count, extension).substr(1);
    title = MixOutputTitle(titles, number);
  }
  std::vector<std::string> paths;
  paths.reserve(count);
  for (size_t k = 1; k <= count; ++k) {
    paths.push_back(FrameFileName(frames.folder, title, k, count, extension));
  }
  return paths;
}

bool PrepareFrameFolder(const MixRequest& request, const std::vector<MixFile>& files,
                        MixOutcome& outcome) {
  const std::string& folder = request.frames.folder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    outcome.detail = folder + ": cannot make the frames' folder: " + error.message();
    return false;
  }
  const std::vector<std::string> paths = FramePaths(request, files, files.size());
  const std::string& first = paths.front();
  if (CKVR_Path(paths.back()).GetFileName().size() > kMaxFileNameBytes) {
    outcome.detail = AboutOutput(paths.back(), "the frames' names would be longer than " +
                                                   std::to_string(kMaxFileNameBytes) + " bytes");
    return false;
  }
  platform::SetLastError(std::string());
  if (!platform::CanReplaceFile(first)) {
    outcome.detail = AboutOutput(first, platform::LastError());
    return false;
  }
  return true;
}

uint64_t FrameSequenceBytes(const FrameOptions& frames, size_t count, int64_t width,
                            int64_t height) {
  const uint64_t picture = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  const bool rows = frames.encoder == nullptr || platform::EncodesRows(*frames.encoder);
  const uint64_t each = rows ? RowEncoderBytes(frames, width) : 3 * picture;
  return count * (each + static_cast<uint64_t>(width) * 4);
}

std::string FrameName(size_t k, size_t count) {
  return "frame " + std::to_string(k) + " of " + std::to_string(count);
}

}  // namespace mix_detail
