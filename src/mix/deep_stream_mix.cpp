#include "mix/deep_stream_mix.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "mix/calibration.h"
#include "mix/darks.h"
#include "mix/mix_engine_deep.h"
#include "mix/prefix_mix.h"
#include "mix/run_parts.h"
#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/file.h"
#include "platform/parallel.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/threads.h"
#include "platform/types.h"
#include "toolkit/images/bmp_band_writer.h"

namespace mix_detail {

namespace {

// The band buffers of all inputs and the output together stay near this size: with sixteen
// 16-bit inputs the decoders' own strips hold about as much again.
constexpr size_t kDeepBandBudget = size_t{32} << 20;
constexpr size_t kMaxDeepBandRows = 256;
// Each band is one step with a join at its end: hundreds of inputs still take a few rows each,
// beyond the budget up to the ceiling, so that the joins stay few.
constexpr size_t kMinDeepBandRows = 8;
constexpr size_t kDeepBandCeiling = size_t{256} << 20;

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
  bool leftOut = false;  // by the first look: never opened
  std::string reason;
  std::vector<uint64_t> bands[2];  // the band being mixed and the next one, decoded meanwhile
};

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

  // Rows [top, top + count), top-down with a stride of width: pixels at 16 bits for a 16-bit
  // output, narrow (the same rows at 8 bits) for any other. Returns the jobs to run (RunJob, on
  // any threads at once) before Emit. Throws platform::FileError.
  int Stage(int top, int count, const uint64_t* pixels, const uint32_t* narrow) {
    const size_t width = static_cast<size_t>(width_);
    int jobs = 0;
    if (deep_) {
      jobs = rows_->StageRows(pixels, width, count);
    } else if (rows_) {
      jobs = rows_->StageRows(narrow, width, count);
    } else if (bmp_) {
      bmp_->WriteRows(top, count, narrow);
    } else {
      for (int r = 0; r < count; ++r) {
        std::copy_n(narrow + static_cast<size_t>(r) * width, width, whole_->Row(top + r));
      }
    }
    if (jobs < 0) Throw();
    return jobs;
  }
  void RunJob(int job) { rows_->RunJob(job); }
  void Emit() {
    if (rows_ && !rows_->EmitJobs()) Throw();
  }
  bool Deep() const { return deep_; }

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
};

// Two bands of every input and dark and of the output (and of its 8-bit copy).
int DeepBandRows(const std::vector<DeepInput*>& inputs, int width, int depth) {
  size_t perRow = static_cast<size_t>(width) * (depth == 16 ? 8 : 12) * 2;
  for (const DeepInput* in : inputs) perRow += static_cast<size_t>(in->width) * 8 * 2;
  if (perRow == 0) return 1;
  size_t rows = std::min(kDeepBandBudget / perRow, kMaxDeepBandRows);
  if (rows < kMinDeepBandRows) rows = std::min(kDeepBandCeiling / perRow, kMinDeepBandRows);
  return static_cast<int>(std::max<size_t>(rows, 1));
}

// A row of sources that all have the darks' width, less the master dark, mixed into out: column
// by column in pieces, so that what is taken off stays small beside the bands.
constexpr int kDeepDarkPiecePixels = 1024;
void MixLessDark(const DeepMixRowKernel& kernel, std::vector<DeepRowSource>& sources,
                 const uint64_t* masterRow, std::vector<uint64_t>& lessDark,
                 const uint64_t** scratch, uint64_t* out, int width) {
  const size_t n = sources.size();
  lessDark.resize(n * kDeepDarkPiecePixels);
  // Kept per thread like the caller's row buffers: this runs once a row.
  thread_local std::vector<DeepRowSource> pieces;
  pieces.resize(n);
  for (int x0 = 0; x0 < width; x0 += kDeepDarkPiecePixels) {
    const int count = std::min(kDeepDarkPiecePixels, width - x0);
    for (size_t i = 0; i < n; ++i) {
      uint64_t* less = lessDark.data() + i * kDeepDarkPiecePixels;
      SubtractDeepDarkRow(sources[i].row + x0, masterRow + x0, less, count);
      pieces[i] = {less, count};
    }
    kernel.MixRow(pieces.data(), n, scratch, out + x0, count);
  }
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
  if (!request.frames.folder.empty()) return "--frames";
  return std::string();
}

bool DeepStreamAndWrite(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files,
                        const std::vector<MixFile>& darkFiles, bool& surfaceOpen,
                        MixOutcome& outcome) {
  const bool progress = request.progress;
  const int depth = OutputDepth(request, files, darkFiles);
  if (depth == 16 && !TakesDeepOutput(request)) {
    outcome.detail = "16-bit output is written as PNG or TIFF only";
    return false;
  }
  if (!FitsOpenFileLimit(files.size() + darkFiles.size(), outcome.detail)) return false;
  const bool rowsCome = request.encoder == nullptr || platform::EncodesRows(*request.encoder);
  if (!CheckMixBeforeDecoding(request, files,
                              rowsCome ? MixHolding::kRows : MixHolding::kRowsAndOutput, outcome,
                              darkFiles)) {
    return false;
  }
  outcome.detail = DarkSizeMismatch(darkFiles, files);
  if (!outcome.detail.empty()) return false;

  std::vector<DeepInput> inputs(files.size());
  std::vector<std::string> paths;
  for (size_t i = 0; i < inputs.size(); ++i) paths.push_back(inputs[i].path = files[i].path);
  std::vector<bool> leftOut;
  if (!ApplyFirstLook(host, progress, request.calibration, paths, leftOut, outcome)) return false;
  std::vector<DeepInput> darks(darkFiles.size());
  for (size_t i = 0; i < darks.size(); ++i) darks[i].path = darkFiles[i].path;
  // The inputs the first look kept, then the darks: all that is decoded.
  std::vector<DeepInput*> opened;
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].leftOut = leftOut[i];
    if (!leftOut[i]) opened.push_back(&inputs[i]);
  }
  for (DeepInput& dark : darks) opened.push_back(&dark);
  auto setResults = [&] {
    outcome.inputs = Results(inputs);
    outcome.darks = Results(darks);
  };
  if (progress) host.Progress(MixStage::kLoading, 0, static_cast<int>(opened.size()));
  ForEachReporting(host, progress, MixStage::kLoading, opened.size(),
                   [&](size_t i) { OpenInputRows(*opened[i], 16); });
  setResults();
  int width = 0, height = 0;
  for (const DeepInput* in : opened) {
    if (in->failed) return false;
  }
  for (const DeepInput& in : inputs) {
    width = std::max(width, in.width);
    height = std::max(height, in.height);
  }
  // Darks must have the size of the lights they are taken off, as their headers said.
  for (const DeepInput* in : opened) {
    if (darks.empty() || (in->width == darks[0].width && in->height == darks[0].height)) continue;
    outcome.detail = DarkSizeLine(darks[0].width, darks[0].height, in->path, in->width, in->height);
    return false;
  }
  if (width <= 0 || height <= 0) {
    outcome.detail = "the images have no pixels";
    return false;
  }
  const int bandRows = DeepBandRows(opened, width, depth);
  const size_t bandPixels = static_cast<size_t>(width) * static_cast<size_t>(bandRows);
  std::vector<uint64_t> out[2];
  std::vector<uint32_t> narrow[2];
  try {
    for (DeepInput* in : opened) {
      for (auto& band : in->bands) band.resize(static_cast<size_t>(in->width) * bandRows);
    }
    for (int k = 0; k < 2; ++k) {
      out[k].resize(bandPixels);
      if (depth != 16) narrow[k].resize(bandPixels);
    }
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
  const std::optional<DeepMasterDark> masterDark =
      darks.empty() ? std::nullopt : std::optional<DeepMasterDark>(darks.size());
  const uint32_t fadeWeight = request.fadeWeight;
  const bool lighten = request.mode == kLightenMix;
  const int bands = (height + bandRows - 1) / bandRows;
  // Band b of opened input i into its slot b % 2.
  auto decode = [&](size_t i, int band) {
    DeepInput& in = *opened[i];
    const int top = band * bandRows;
    const int count = std::min(bandRows, in.height - top);
    if (count <= 0 || in.failed) return;
    if (!in.decoder->ReadRows(in.bands[band % 2].data(), static_cast<size_t>(in.width), count)) {
      in.failed = true;
      in.reason = platform::LastError();
    }
  };
  // Rows [r0, r1) of band b into out (and narrow for an 8-bit output).
  auto mix = [&](int band, int r0, int r1) {
    thread_local std::vector<DeepRowSource> sources;
    thread_local std::vector<const uint64_t*> scratch;
    thread_local std::vector<const uint64_t*> darkRows;
    thread_local std::vector<uint64_t> masterRow;
    thread_local std::vector<uint64_t> lessDark;
    const int slot = band % 2;
    for (int r = r0; r < r1; ++r) {
      const int y = band * bandRows + r;
      sources.clear();
      for (const DeepInput& in : inputs) {
        if (!in.leftOut && y < in.height) {
          sources.push_back({in.bands[slot].data() + static_cast<size_t>(r) * in.width, in.width});
        }
      }
      scratch.resize(sources.size() + 1);
      uint64_t* row = out[slot].data() + static_cast<size_t>(r) * width;
      if (masterDark) {
        darkRows.clear();
        for (const DeepInput& dark : darks) {
          darkRows.push_back(dark.bands[slot].data() + static_cast<size_t>(r) * width);
        }
        masterRow.resize(static_cast<size_t>(width));
        masterDark->Row(darkRows.data(), masterRow.data(), width);
      }
      if (fadeWeight != 0) {
        // The fading trail, input by input in order, in the output row itself.
        std::fill_n(row, width, 0);
        for (const DeepInput& in : inputs) {
          if (in.leftOut) continue;
          const uint64_t* light = nullptr;
          const int reach = y < in.height ? in.width : 0;
          if (reach > 0) {
            light = in.bands[slot].data() + static_cast<size_t>(r) * in.width;
            if (masterDark) {
              lessDark.resize(static_cast<size_t>(reach));
              SubtractDeepDarkRow(light, masterRow.data(), lessDark.data(), reach);
              light = lessDark.data();
            }
          }
          FadeDeepAdd(row, width, light, reach, fadeWeight, lighten);
        }
        for (int x = 0; x < width; ++x) row[x] |= kDeepOpaque;
      } else if (masterDark) {
        MixLessDark(kernel, sources, masterRow.data(), lessDark, scratch.data(), row, width);
      } else {
        kernel.MixRow(sources.data(), sources.size(), scratch.data(), row, width);
      }
      if (!sink->Deep()) {
        uint32_t* to = narrow[slot].data() + static_cast<size_t>(r) * width;
        for (int x = 0; x < width; ++x) to[x] = platform::NarrowPixel(row[x]) | 0xFF000000u;
      }
    }
  };
  auto anyFailed = [&] {
    return std::any_of(opened.begin(), opened.end(),
                       [](const DeepInput* in) { return in->failed; });
  };
  try {
    // Each step decodes band b + 1, mixes band b and compresses band b - 1, all on the pool at
    // once; then band b - 1 is written and band b staged for the next step's compression.
    platform::ParallelFor(opened.size(), [&](size_t i) { decode(i, 0); });
    const int pieces = static_cast<int>(std::max<size_t>(1, platform::UsableCores()));
    int jobs = 0;
    for (int band = 0; band < bands; ++band) {
      if (anyFailed()) {
        setResults();
        return false;
      }
      const int rows = std::min(bandRows, height - band * bandRows);
      const size_t decodes = band + 1 < bands ? opened.size() : 0;
      const int mixes = std::min(pieces, rows);
      platform::ParallelFor(decodes + static_cast<size_t>(mixes) + static_cast<size_t>(jobs),
                            [&](size_t t) {
                              if (t < decodes) return decode(t, band + 1);
                              t -= decodes;
                              if (t < static_cast<size_t>(mixes)) {
                                const int piece = static_cast<int>(t);
                                return mix(band, rows * piece / mixes, rows * (piece + 1) / mixes);
                              }
                              sink->RunJob(static_cast<int>(t - static_cast<size_t>(mixes)));
                            });
      if (jobs > 0 || band > 0) sink->Emit();
      jobs = sink->Stage(band * bandRows, rows, out[band % 2].data(), narrow[band % 2].data());
      if (progress) host.Progress(MixStage::kMixing, band * bandRows + rows, height);
    }
    if (jobs > 0) {
      platform::ParallelFor(static_cast<size_t>(jobs),
                            [&](size_t j) { sink->RunJob(static_cast<int>(j)); });
    }
    sink->Emit();
    if (anyFailed()) {
      setResults();
      return false;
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
