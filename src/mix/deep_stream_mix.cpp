#include "mix/deep_stream_mix.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mix/mix_engine_deep.h"
#include "mix/run_parts.h"
#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/file.h"
#include "platform/parallel.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/types.h"
#include "toolkit/images/bmp_band_writer.h"

namespace mix_detail {

namespace {

// The band buffers of all inputs and the output together stay near this size.
constexpr size_t kDeepBandBudget = size_t{96} << 20;
constexpr size_t kMaxDeepBandRows = 256;
constexpr uint64_t kSpareDescriptors = 32;

bool AnyDeep(const std::vector<MixFile>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const MixFile& f) { return f.header && f.header->sampleBits == 16; });
}

bool TakesDeepOutput(const MixRequest& request) {
  if (request.encoder == nullptr) return false;
  const std::string& mime = request.encoder->mimeType;
  return mime == "image/png" || mime == "image/tiff";
}

struct DeepInput {
  std::string path;
  std::unique_ptr<platform::RowDecoder> decoder;
  int width = 0;
  int height = 0;
  bool failed = false;
  std::string reason;
  std::vector<uint64_t> band;
};

// The reason of a file error without the path it starts with.
std::string ReasonOf(const platform::FileError& e) {
  const std::string what = e.what();
  const std::string prefix = e.Path() + ": ";
  return what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
}

// Where the bands go: a 16-bit row encoder, or 8-bit rows to the BMP writer, a row encoder or a
// held picture encoded whole.
class DeepSink {
 public:
  // Null with the reason in LastError(); throws platform::FileError.
  static std::unique_ptr<DeepSink> Open(const MixRequest& request, const std::string& target,
                                        int width, int height, int depth) {
    auto sink = std::unique_ptr<DeepSink>(new DeepSink(request, target, width));
    platform::SetLastError(std::string());
    if (request.encoder == nullptr) {
      sink->bmp_ = Bmp24BandWriter::Open(target, width, height);
      if (!sink->bmp_) return nullptr;
    } else if (platform::EncodesRows(*request.encoder)) {
      platform::EncodeOptions options = request.encodeOptions;
      options.sampleBits = depth;
      sink->rows_ = platform::OpenRowEncoder(target, *request.encoder, width, height, options);
      if (!sink->rows_) return nullptr;
    } else {
      sink->whole_ = platform::ArgbImage::Create(width, height);
      if (!sink->whole_) {
        platform::SetLastError("cannot make a " + std::to_string(width) + " x " +
                               std::to_string(height) + " image");
        return nullptr;
      }
    }
    sink->deep_ = depth == 16;
    return sink;
  }

  // Rows [top, top + count), top-down with a stride of width. Throws platform::FileError.
  void Write(int top, int count, const uint64_t* pixels) {
    const size_t width = static_cast<size_t>(width_);
    if (deep_) {
      if (!rows_->WriteRows(pixels, width, count)) Throw();
      return;
    }
    narrow_.resize(width * static_cast<size_t>(count));
    platform::ParallelFor(static_cast<size_t>(count), [&](size_t r) {
      for (size_t x = 0; x < width; ++x) {
        narrow_[r * width + x] = platform::NarrowPixel(pixels[r * width + x]) | 0xFF000000u;
      }
    });
    if (bmp_) {
      bmp_->WriteRows(top, count, narrow_.data());
    } else if (rows_) {
      if (!rows_->WriteRows(narrow_.data(), width, count)) Throw();
    } else {
      for (int r = 0; r < count; ++r) {
        std::copy_n(narrow_.data() + static_cast<size_t>(r) * width, width, whole_->Row(top + r));
      }
    }
  }

  // False with the reason in LastError(); may throw platform::FileError.
  bool Commit() {
    if (bmp_) {
      bmp_->Commit();
      return true;
    }
    if (rows_) return rows_->Finish();
    return platform::EncodeImageFile(*whole_, target_, *request_.encoder, request_.encodeOptions);
  }

 private:
  DeepSink(const MixRequest& request, std::string target, int width)
      : request_(request), target_(std::move(target)), width_(width) {}
  [[noreturn]] void Throw() { throw platform::FileError(target_, platform::LastError()); }

  const MixRequest& request_;
  std::string target_;
  int width_;
  bool deep_ = false;
  std::unique_ptr<Bmp24BandWriter> bmp_;
  std::unique_ptr<platform::RowEncoder> rows_;
  std::unique_ptr<platform::ArgbImage> whole_;
  std::vector<uint32_t> narrow_;
};

int DeepBandRows(const std::vector<DeepInput>& inputs, int width) {
  size_t perRow = static_cast<size_t>(width) * 8 * 2;  // the mixed band and its 8-bit copy
  for (const DeepInput& in : inputs) perRow += static_cast<size_t>(in.width) * 8;
  if (perRow == 0) return 1;
  return static_cast<int>(std::clamp<size_t>(kDeepBandBudget / perRow, 1, kMaxDeepBandRows));
}

std::vector<MixInputResult> Results(const std::vector<DeepInput>& inputs) {
  std::vector<MixInputResult> results;
  for (const DeepInput& in : inputs) results.push_back({in.path, !in.failed, in.reason});
  return results;
}

}  // namespace

int OutputDepth(const MixRequest& request, const std::vector<MixFile>& files,
                const std::vector<MixFile>& darks) {
  if (request.depth < 0 || request.depth == 8 || request.depth == 16) {
    return request.depth == 16 ? 16 : 8;
  }
  return TakesDeepOutput(request) && (AnyDeep(files) || AnyDeep(darks)) ? 16 : 8;
}

bool ComputesDeep(const MixRequest& request, const std::vector<MixFile>& files,
                  const std::vector<MixFile>& darks) {
  if (request.depth < 0) return false;
  return AnyDeep(files) || AnyDeep(darks) || OutputDepth(request, files, darks) == 16;
}

std::string DeepRunRefusal(const MixRequest& request) {
  if (!request.calibration.darks.empty()) return "dark frames";
  if (request.calibration.rejectK) return "--reject";
  if (request.fadeWeight != 0) return "--fade";
  if (!request.frames.folder.empty()) return "--frames";
  return std::string();
}

bool DeepStreamAndWrite(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files,
                        bool& surfaceOpen, MixOutcome& outcome) {
  const bool progress = request.progress;
  const int depth = OutputDepth(request, files, {});
  if (depth == 16 && !TakesDeepOutput(request)) {
    outcome.detail = "16-bit output is written as PNG or TIFF only";
    return false;
  }
  uint64_t descriptors = platform::OpenFileLimit();
  if (files.size() + kSpareDescriptors > descriptors) descriptors = platform::RaiseOpenFileLimit();
  if (files.size() + kSpareDescriptors > descriptors) {
    outcome.detail =
        "too many inputs: " + std::to_string(files.size()) +
        " files must be open at once, and this system allows " +
        std::to_string(descriptors > kSpareDescriptors ? descriptors - kSpareDescriptors : 0) +
        " (the open-file limit, ulimit -n)";
    return false;
  }
  const bool rowsCome = request.encoder == nullptr || platform::EncodesRows(*request.encoder);
  if (!CheckMixBeforeDecoding(request, files,
                              rowsCome ? MixHolding::kRows : MixHolding::kRowsAndOutput, outcome)) {
    return false;
  }

  std::vector<DeepInput> inputs(files.size());
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].path = files[i].path;
  if (progress) host.Progress(MixStage::kLoading, 0, static_cast<int>(inputs.size()));
  ForEachReporting(host, progress, MixStage::kLoading, inputs.size(), [&](size_t i) {
    DeepInput& in = inputs[i];
    try {
      in.decoder = platform::OpenRowDecoder(in.path, 16);
      if (in.decoder) {
        in.width = in.decoder->Width();
        in.height = in.decoder->Height();
      } else {
        in.failed = true;
        in.reason = platform::LastError();
      }
    } catch (const std::bad_alloc&) {
      in.failed = true;
      in.reason = "out of memory";
    }
  });
  outcome.inputs = Results(inputs);
  int width = 0, height = 0;
  for (const DeepInput& in : inputs) {
    if (in.failed) return false;
    width = std::max(width, in.width);
    height = std::max(height, in.height);
  }
  if (width <= 0 || height <= 0) {
    outcome.detail = "the images have no pixels";
    return false;
  }
  const int bandRows = DeepBandRows(inputs, width);
  std::vector<uint64_t> out;
  try {
    for (DeepInput& in : inputs) {
      in.band.resize(static_cast<size_t>(in.width) * static_cast<size_t>(bandRows));
    }
    out.resize(static_cast<size_t>(width) * static_cast<size_t>(bandRows));
  } catch (const std::bad_alloc&) {
    outcome.detail = "out of memory";
    return false;
  }

  const std::string target = MixOutputPath(request, files);
  std::unique_ptr<DeepSink> sink;
  try {
    sink = DeepSink::Open(request, target, width, height, depth);
  } catch (const platform::FileError& e) {
    outcome.detail = AboutOutput(target, ReasonOf(e));
    return false;
  }
  if (!sink) {
    outcome.detail = AboutOutput(target, platform::LastError());
    return false;
  }
  surfaceOpen = true;
  if (progress) host.Progress(MixStage::kMixing, 0, height);

  const DeepMixRowKernel kernel(RuleOf(request), inputs.size());
  try {
    for (int top = 0; top < height; top += bandRows) {
      const int rows = std::min(bandRows, height - top);
      platform::ParallelFor(inputs.size(), [&](size_t i) {
        DeepInput& in = inputs[i];
        const int count = std::min(rows, in.height - top);
        if (count <= 0 || in.failed) return;
        if (!in.decoder->ReadRows(in.band.data(), static_cast<size_t>(in.width), count)) {
          in.failed = true;
          in.reason = platform::LastError();
        }
      });
      bool failed = false;
      for (const DeepInput& in : inputs) failed = failed || in.failed;
      if (failed) {
        outcome.inputs = Results(inputs);
        return false;
      }
      platform::ParallelFor(static_cast<size_t>(rows), [&](size_t r) {
        const int y = top + static_cast<int>(r);
        thread_local std::vector<DeepRowSource> sources;
        thread_local std::vector<const uint64_t*> scratch;
        sources.clear();
        for (const DeepInput& in : inputs) {
          if (y < in.height) {
            sources.push_back({in.band.data() + r * static_cast<size_t>(in.width), in.width});
          }
        }
        scratch.resize(sources.size() + 1);
        kernel.MixRow(sources.data(), sources.size(), scratch.data(),
                      out.data() + r * static_cast<size_t>(width), width);
      });
      sink->Write(top, rows, out.data());
      if (progress) host.Progress(MixStage::kMixing, top + rows, height);
    }
    if (progress) host.Progress(MixStage::kWriting, 0, 1);
    platform::SetLastError(std::string());
    if (!sink->Commit()) {
      outcome.detail = AboutOutput(target, platform::LastError());
      return false;
    }
  } catch (const platform::FileError& e) {
    outcome.detail = AboutOutput(target, ReasonOf(e));
    return false;
  }
  outcome.outputPath = target;
  host.Redraw();
  surfaceOpen = false;
  host.ReleaseClientSurface();
  return true;
}

}  // namespace mix_detail
