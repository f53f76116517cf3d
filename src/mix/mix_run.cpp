#include "mix/mix_run.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "mix/frame_sequence.h"
#include "mix/mix_depth.h"
#include "mix/mix_engine.h"
#include "mix/orient.h"
#include "mix/output_name.h"
#include "mix/path_list.h"
#include "mix/run_parts.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "platform/types.h"
#include "toolkit/core/path.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/images/bmp_alpha32.h"

namespace {

// Rows per task when the mix is banded for progress.
constexpr int kBandRows = 16;
// Input pixels read per task when the mix draws a preview.
constexpr int64_t kPreviewBandWork = int64_t{1} << 19;

// A holder size truncated toward zero; anything that is no size at all counts as 0.
int TruncateSize(double value) {
  if (!(value > 0)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  return static_cast<int>(value);
}

// The N input holders, made in one allocation and destroyed from index 0 upward.
class HolderArray {
 public:
  explicit HolderArray(size_t count)
      : holders_(std::allocator<CKVR_BitmapGeneric>().allocate(count)), capacity_(count) {
    try {
      for (; count_ < capacity_; ++count_) std::construct_at(holders_ + count_);
    } catch (...) {
      Release();
      throw;
    }
  }
  ~HolderArray() { Release(); }
  HolderArray(const HolderArray&) = delete;
  HolderArray& operator=(const HolderArray&) = delete;

  CKVR_BitmapGeneric& operator[](size_t i) { return holders_[i]; }

  void Release() {
    if (holders_ == nullptr) return;
    for (size_t i = 0; i < count_; ++i) std::destroy_at(holders_ + i);
    std::allocator<CKVR_BitmapGeneric>().deallocate(holders_, capacity_);
    holders_ = nullptr;
    count_ = 0;
  }

 private:
  CKVR_BitmapGeneric* holders_;
  size_t capacity_;
  size_t count_ = 0;
};

// The holders of one run: the output first, then the inputs. Released output first, then the
// inputs in drop order.
struct RunHolders {
  explicit RunHolders(size_t count)
      : output(std::make_unique<CKVR_BitmapGeneric>()), inputs(count) {}
  ~RunHolders() {
    output.reset();
    inputs.Release();
  }
  RunHolders(const RunHolders&) = delete;
  RunHolders& operator=(const RunHolders&) = delete;

  std::unique_ptr<CKVR_BitmapGeneric> output;
  HolderArray inputs;
};

// What one load-and-convert task found.
struct LoadOutcome {
  int loaded = 0;
  int converted = 0;
  int width = 0;
  int height = 0;
  std::string reason;
};

void LoadAndConvert(CKVR_BitmapGeneric& holder, const std::string& path, bool autoOrient,
                    LoadOutcome& out) {
  try {
    // LastError is per thread: clear what an earlier task on this thread left.
    platform::SetLastError(std::string());
    out.loaded = holder.LoadFile(kImageArgb, path);
    if (!out.loaded) out.reason = platform::LastError();
    out.converted = holder.ConvertTo(kImageBmpAlpha32);
    if (!out.converted && out.reason.empty()) out.reason = platform::LastError();
    if (out.converted && autoOrient) {
      auto* image = static_cast<CKVR_BmpAlpha32*>(holder.GetHeldObject());
      if (!OrientImageAsFileSays(*image, path)) {
        out.converted = 0;
        out.reason = "out of memory turning it upright";
      }
    }
    out.width = TruncateSize(holder.GetWidth());
    out.height = TruncateSize(holder.GetHeight());
  } catch (const std::bad_alloc&) {
    // A load that throws counts as a failed one; the other files are still tried.
    out.loaded = out.converted = 0;
    out.reason = "out of memory";
  } catch (const std::exception& e) {
    out.loaded = out.converted = 0;
    out.reason = e.what();
  }
}

// The fast path in bands of rows spread over the cores, reporting rows done.
void MixInBands(MixHost& host, MixInputs inputs, const MixRule& rule, CKVR_BmpAlpha32& output) {
  const int height = output.m_nHeight;
  const size_t bands = static_cast<size_t>((height + kBandRows - 1) / kBandRows);
  host.Progress(MixStage::kMixing, 0, height);
  platform::ParallelFor(
      bands,
      [&](size_t band) {
        const int begin = static_cast<int>(band) * kBandRows;
        const int end = std::min(height, begin + kBandRows);
        if (IsStackMode(rule.mode)) {
          MixRows(inputs, rule, output, begin, end);
        } else {
          MixRows(inputs, rule.mode, output, begin, end);
        }
      },
      [&](size_t done) {
        host.Progress(
            MixStage::kMixing,
            static_cast<int>(std::min<size_t>(done * kBandRows, static_cast<size_t>(height))),
            height);
      });
}

}  // namespace

std::string TooLargeFor(const platform::ImageEncoder& encoder, const std::string& target,
                        int64_t width, int64_t height) {
  if (encoder.maxWidth <= 0 || (width <= encoder.maxWidth && height <= encoder.maxHeight)) {
    return std::string();
  }
  return target + ": a " + encoder.formatName + " holds at most " +
         std::to_string(encoder.maxWidth) + " x " + std::to_string(encoder.maxHeight) +
         " pixels; the mix is " + std::to_string(width) + " x " + std::to_string(height);
}

bool CheckMixBeforeDecoding(const MixRequest& request, const std::vector<MixFile>& files,
                            MixHolding holding, MixOutcome& outcome,
                            const std::vector<MixFile>& darks) {
  bool refused = false;
  int64_t width = 0, height = 0;
  uint64_t need = 0;
  const MixFile* hungriest = nullptr;  // the input that needs the most on its own
  uint64_t hungriestNeed = 0;
  for (size_t i = 0; i < files.size() + darks.size(); ++i) {
    const MixFile& file = i < files.size() ? files[i] : darks[i - files.size()];
    if (!file.header) {
      refused = true;
      continue;
    }
    const platform::ImageHeader& header = *file.header;
    if (i < files.size()) {
      width = std::max(width, header.width);
      height = std::max(height, header.height);
    }
    const uint64_t own = holding != MixHolding::kEverything && !header.decodesWhole
                             ? header.workBytes  // rows come and go; a progressive JPEG keeps
                                                 // its coefficients
                             : file.fileBytes + header.DecodeBytes() +
                                   static_cast<uint64_t>(header.width * header.height) * 4;
    need += own;
    if (own > hungriestNeed) {
      hungriest = &file;
      hungriestNeed = own;
    }
  }
  // A refused input fails again, as cheaply, when it is loaded; the others are still tried, so
  // that every input's reason is known.
  if (refused) return true;
  if (width > 0 && height > 0 && !platform::ImageSizeAllowed(width, height)) {
    outcome.detail = "the output would be " + std::to_string(width) + " x " +
                     std::to_string(height) + " pixels, more than the largest image (" +
                     std::to_string(platform::kMaxImagePixels) + " pixels)";
    return false;
  }
  const std::string target = MixOutputPath(request, files);
  const bool framesOnly = request.frames.only && !request.frames.folder.empty();
  // Without an encoder the output is the BMP writer's.
  const platform::ImageEncoder* encoder =
      request.encoder ? request.encoder : platform::FindImageEncoder("image/bmp");
  if (!framesOnly && encoder) {
    outcome.detail = TooLargeFor(*encoder, target, width, height);
    if (!outcome.detail.empty()) return false;
  }
  platform::SetLastError(std::string());
  if (!framesOnly && !platform::CanReplaceFile(target)) {
    outcome.detail = mix_detail::AboutOutput(target, platform::LastError());
    return false;
  }
  // The output itself; encoded whole from a held output, also the encoder's copy of it and its
  // own working picture (about as large again, as measured for WebP).
  const uint64_t output = static_cast<uint64_t>(width * height) * 4;
  if (holding == MixHolding::kEverything) need += output;
  if (holding == MixHolding::kRowsAndOutput && !framesOnly) need += 3 * output;
  if (!request.frames.folder.empty()) {
    need += mix_detail::FrameSequenceBytes(request.frames, files.size(), width, height,
                                           mix_detail::FramesDepth(request, files, darks));
  }
  const std::string budget =
      platform::FormatBytes(platform::MemoryBudget()) + " (" + platform::MemoryBudgetSource() + ")";
  // One input that cannot fit on its own is named: it is what needs the memory.
  if (hungriest && !platform::WithinMemoryBudget(hungriestNeed)) {
    outcome.detail = hungriest->path + ": decoding it needs " +
                     platform::FormatBytes(hungriestNeed) +
                     " of memory, more than the memory budget of " + budget;
    return false;
  }
  if (!platform::WithinMemoryBudget(need)) {
    outcome.detail = "the images need " + platform::FormatBytes(need) +
                     " of memory, more than the memory budget of " + budget;
    return false;
  }
  return true;
}

namespace {

// Everything between the drop's paths and the releases, for at least two paths. True when the
// file was written; false when the run fails (the drawing context is then already released).
// Fills in outcome as far as the run gets.
bool LoadMixAndWrite(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files,
                     RunHolders& holders, bool& surfaceOpen, MixOutcome& outcome) {
  const int n = static_cast<int>(files.size());
  const bool progress = request.progress;
  if (progress) host.Progress(MixStage::kLoading, 0, n);
  if (!CheckMixBeforeDecoding(request, files, MixHolding::kEverything, outcome)) return false;

  // Every file is loaded and converted, even after a failure; results combine in drop order.
  std::vector<LoadOutcome> loads(files.size());
  mix_detail::ForEachReporting(host, progress, MixStage::kLoading, files.size(), [&](size_t i) {
    LoadAndConvert(holders.inputs[i], files[i].path, request.autoOrient, loads[i]);
  });

  int success = 1;
  int width = 0;
  int height = 0;
  std::vector<MixInputResult>& results = outcome.inputs;
  results.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const LoadOutcome& loaded = loads[i];
    success = success & loaded.loaded & loaded.converted;
    if (loaded.width >= width) width = loaded.width;
    if (loaded.height >= height) height = loaded.height;
    results.push_back({files[i].path, loaded.loaded != 0 && loaded.converted != 0, loaded.reason});
  }

  if (success == 0) return false;
  if (width <= 0 || height <= 0) {
    outcome.detail = "the images have no pixels";
    return false;
  }
  if (!holders.output->Create(kImageBmpAlpha32, width, height, host.Window())) {
    outcome.detail =
        "cannot make a " + std::to_string(width) + " x " + std::to_string(height) + " image";
    return false;
  }
  auto* output = static_cast<CKVR_BmpAlpha32*>(holders.output->GetHeldObject());

  platform::Surface* surface = host.ClientSurface();
  surfaceOpen = true;
  const platform::Rect rect = host.ClientRect();

  std::vector<const CKVR_BmpAlpha32*> images(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    images[i] = static_cast<const CKVR_BmpAlpha32*>(holders.inputs[i].GetHeldObject());
  }
  const MixInputs inputs(images.data(), images.size());
  if (IsStackMode(request.mode)) {
    // The command line's stacking modes (held when an input must be turned upright).
    if (progress) {
      MixInBands(host, inputs, RuleOf(request), *output);
    } else {
      MixImages(inputs, RuleOf(request), *output);
    }
  } else if (surface != nullptr) {
    mix_detail::SurfacePreview preview(host, *surface);
    MixWithPreview(inputs, request.mode, *output, rect, preview);
  } else if (progress) {
    MixInBands(host, inputs, RuleOf(request), *output);
  } else {
    MixImages(inputs, request.mode, *output);
  }

  const std::string target = MixOutputPath(request, files);
  if (progress) host.Progress(MixStage::kWriting, 0, 1);
  platform::SetLastError(std::string());
  if (mix_detail::WriteMixedImage(request, *output, target) != 0) {
    outcome.outputPath = target;
    host.Redraw();
    surfaceOpen = false;
    host.ReleaseClientSurface();
    return true;
  }
  outcome.detail = mix_detail::AboutOutput(target, platform::LastError());
  surfaceOpen = false;
  host.ReleaseClientSurface();
  return false;
}

}  // namespace

std::vector<std::string> FailureReasons(const MixOutcome& outcome) {
  std::vector<std::string> lines;
  for (const auto* results : {&outcome.inputs, &outcome.darks}) {
    for (const MixInputResult& result : *results) {
      if (result.ok) continue;
      std::error_code ec;
      std::string reason = result.reason;
      if (std::filesystem::is_directory(result.path, ec)) {
        reason = "is a folder, not an image file";
      } else if (reason.empty()) {
        reason = "could not be read as an image";
      }
      lines.push_back(result.path + ": " + reason);
    }
  }
  if (!outcome.detail.empty()) lines.push_back(outcome.detail);
  return lines;
}

void MixWithPreview(MixInputs inputs, int mode, CKVR_BmpAlpha32& output,
                    const platform::Rect& client, MixPreview& preview) {
  if (output.m_pBits == nullptr || output.m_nWidth <= 0 || output.m_nHeight <= 0) return;
  const int height = output.m_nHeight;
  // Bands of about kPreviewBandWork: enough of them to spread over the cores and to keep the
  // calling thread, which mixes bands too, coming back to draw often; few enough that handing
  // them out costs nothing.
  const int64_t bandPixels =
      kPreviewBandWork / static_cast<int64_t>(std::max<size_t>(inputs.size(), 1));
  const int bandRows =
      static_cast<int>(std::clamp<int64_t>(bandPixels / output.m_nWidth, 1, height));
  const size_t bands = static_cast<size_t>((height + bandRows - 1) / bandRows);
  auto bandEnd = [&](size_t band) {
    return static_cast<int>(std::min<int64_t>(height, int64_t(band + 1) * bandRows));
  };

  mix_detail::PreviewPlotter plotter(output.m_nWidth, height, client);
  // Output row y, bottom-up in the store.
  auto rowOf = [&](int y) {
    return output.m_pBits + static_cast<ptrdiff_t>(height - 1 - y) * output.m_nWidth;
  };
  // A band's colours, once it is mixed; taken by the drawing and released after it.
  std::vector<std::vector<uint32_t>> colours(bands);
  std::unique_ptr<std::atomic<bool>[]> mixed(new std::atomic<bool>[bands]);
  for (size_t b = 0; b < bands; ++b) mixed[b].store(false, std::memory_order_relaxed);
  size_t drawnBands = 0;
  platform::ParallelFor(
      bands,
      [&](size_t band) {
        const int begin = static_cast<int>(band) * bandRows;
        MixRows(inputs, mode, output, begin, bandEnd(band));
        colours[band] = plotter.Gather(begin, bandEnd(band), rowOf(begin), -output.m_nWidth);
        mixed[band].store(true, std::memory_order_release);
      },
      [&](size_t) {
        // Bands finish in any order; their points are drawn in row order.
        for (; drawnBands < bands && mixed[drawnBands].load(std::memory_order_acquire);
             ++drawnBands) {
          const int end = bandEnd(drawnBands);
          const long count = plotter.Draw(static_cast<int>(drawnBands) * bandRows, end,
                                          colours[drawnBands], preview);
          std::vector<uint32_t>().swap(colours[drawnBands]);
          preview.RowsDrawn(end, count);
        }
      });
}

std::string MixOutputName(const std::vector<MixFile>& files) {
  CKVR_Path path;
  path.m_strPath = files.front().path;
  path.SetExtension("bmp");
  std::vector<std::string> titles;
  titles.reserve(files.size());
  for (const MixFile& file : files) titles.push_back(CKVR_Path(file.path).GetTitle());
  path.SetTitle(MixOutputTitle(titles, path.GetExtension()));
  return path.m_strPath;
}

std::string MixOutputPath(const MixRequest& request, const std::vector<MixFile>& files) {
  return request.outputPath.empty() ? MixOutputName(files) : request.outputPath;
}

std::vector<MixFile> ProbeMixFiles(const std::vector<std::string>& paths) {
  std::vector<MixFile> files;
  files.reserve(paths.size());
  for (const std::string& path : paths) {
    if (!path.empty()) files.push_back({path, 0, std::nullopt, std::string()});
  }
  platform::ParallelFor(files.size(), [&](size_t i) {
    MixFile& file = files[i];
    // LastError is per thread: clear what an earlier task on this thread left.
    platform::SetLastError(std::string());
    file.header = platform::ProbeImageFile(file.path, &file.fileBytes);
    if (!file.header) file.reason = platform::LastError();
  });
  return files;
}

std::vector<MixFile> ProbeMixFiles(const platform::DropHandle& drop) {
  CKVR_PathList list;
  list.AddDroppedFiles(drop);
  std::vector<std::string> paths;
  paths.reserve(list.m_paths.size());
  for (const CKVR_Path& path : list.m_paths) paths.push_back(path.m_strPath);
  return ProbeMixFiles(paths);
}

MixOutcome RunMixSteps(MixHost& host, const std::vector<MixFile>& files, const MixSteps& steps) {
  MixOutcome outcome;
  bool surfaceOpen = false;
  try {
    if (files.size() < 2) {
      host.ShowMessage(kNeedTwoFilesMessage);
      host.Redraw();
      outcome.result = MixOutcome::Result::kTooFewFiles;
      return outcome;
    }
    if (steps.run(surfaceOpen, outcome)) {
      outcome.result = MixOutcome::Result::kWritten;
      return outcome;
    }
  } catch (const std::bad_alloc&) {
    outcome.detail = "out of memory";
  } catch (const std::exception& e) {
    try {
      outcome.detail = e.what();
    } catch (const std::bad_alloc&) {
      outcome.detail = "out of memory";
    }
  }
  if (surfaceOpen) host.ReleaseClientSurface();
  steps.release();
  mix_detail::RemoveMadeFolders(outcome.madeFolders);
  host.RunFailing(outcome);
  host.ShowMessage(kFailedMessage);
  host.Redraw();
  outcome.result = MixOutcome::Result::kFailed;
  return outcome;
}

MixOutcome RunMix(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files) {
  std::unique_ptr<RunHolders> holders;
  auto run = [&](bool& surfaceOpen, MixOutcome& outcome) {
    holders = std::make_unique<RunHolders>(files.size());
    if (!LoadMixAndWrite(host, request, files, *holders, surfaceOpen, outcome)) return false;
    holders.reset();
    return true;
  };
  auto release = [&] { holders.reset(); };
  return RunMixSteps(host, files, {run, release});
}
