#include "mix/frame_sequence.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "mix/output_name.h"
#include "mix/run_parts.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/row_encoder.h"
#include "toolkit/core/path.h"

namespace mix_detail {

namespace {

constexpr size_t kMinDigits = 4;

// What one row encoder of a picture this wide keeps, from peak memory measured with hundreds
// open at once, with room to spare: JPEG keeps 16 rows of three planes and its output buffer;
// PNG and TIFF a block of rows being gathered, one being compressed and the deflate state, their
// rows twice as long at 16 bits a sample.
uint64_t RowEncoderBytes(const FrameOptions& frames, int64_t width, int sampleBits) {
  const uint64_t w = static_cast<uint64_t>(width);
  if (frames.encoder == nullptr) return 64 * 1024 + w * 4;  // BMP: one band of rows at a time
  if (frames.encoder->mimeType == "image/jpeg") return 256 * 1024 + 80 * w;
  return 1024 * 1024 + (sampleBits == 16 ? 32 : 16) * w;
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
  const std::vector<std::string> paths = FramePaths(request, files, files.size());
  const std::string& first = paths.front();
  if (CKVR_Path(paths.back()).GetFileName().size() > kMaxFileNameBytes) {
    outcome.detail = AboutOutput(paths.back(), "the frames' names would be longer than " +
                                                   std::to_string(kMaxFileNameBytes) + " bytes");
    return false;
  }
  // The frames are as large as the mix. An input whose header was refused fails the run when it
  // is opened, with its own reason.
  int64_t width = 0, height = 0;
  bool sized = true;
  for (const MixFile& file : files) {
    sized = sized && file.header.has_value();
    if (!file.header) continue;
    width = std::max(width, file.header->width);
    height = std::max(height, file.header->height);
  }
  const FrameOptions& frames = request.frames;
  const platform::ImageEncoder* encoder =
      frames.encoder ? frames.encoder : platform::FindImageEncoder("image/bmp");
  if (sized && encoder) {
    outcome.detail = TooLargeFor(*encoder, first, width, height);
    if (!outcome.detail.empty()) return false;
  }

  // Made one level at a time, to know which levels this run made.
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  const auto cannotMake = [&](const std::error_code& why) {
    outcome.detail = frames.folder + ": cannot make the frames' folder: " + why.message();
    return false;
  };
  for (std::filesystem::path level = frames.folder; !level.empty(); level = level.parent_path()) {
    const std::filesystem::file_type type = std::filesystem::symlink_status(level, error).type();
    if (type == std::filesystem::file_type::none) return cannotMake(error);
    if (type != std::filesystem::file_type::not_found || level == level.parent_path()) break;
    missing.push_back(level);
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (std::filesystem::create_directory(*level, error)) {
      outcome.madeFolders.push_back(level->string());
    }
    if (error) return cannotMake(error);
  }
  if (!std::filesystem::is_directory(frames.folder, error)) {
    return cannotMake(error ? error : std::make_error_code(std::errc::not_a_directory));
  }
  platform::SetLastError(std::string());
  if (!platform::CanReplaceFile(first)) {
    outcome.detail = AboutOutput(first, platform::LastError());
    return false;
  }
  return true;
}

void RemoveMadeFolders(const std::vector<std::string>& folders) {
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (!platform::RemoveEmptyFolder(*folder)) return;  // what it holds keeps its parents too
  }
}

uint64_t FrameSequenceBytes(const FrameOptions& frames, size_t count, int64_t width, int64_t height,
                            int sampleBits) {
  const uint64_t pixelBytes = sampleBits == 16 ? 8 : 4;
  const uint64_t picture =
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * pixelBytes;
  const bool rows = frames.encoder == nullptr || platform::EncodesRows(*frames.encoder);
  const uint64_t each = rows ? RowEncoderBytes(frames, width, sampleBits) : 3 * picture;
  return count * (each + static_cast<uint64_t>(width) * pixelBytes);
}

std::string FrameName(size_t k, size_t count) {
  return "frame " + std::to_string(k) + " of " + std::to_string(count);
}

}  // namespace mix_detail
