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

#include "mix/mix_engine.h"
#include "mix/orient.h"
#include "mix/output_name.h"
#include "mix/path_list.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "platform/types.h"
#include "toolkit/core/path.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/images/bmp_alpha32.h"

int MixHost::WriteOutput(CKVR_BmpAlpha32& image, const std::string& path) {
  return image.SaveBmp24(path.c_str());
}

bool MixHost::CanWriteOutput(const std::string& path) {
  return platform::CanReplaceFile(path);
}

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

// The preview points of whole output rows. Within a row the preview row is fixed, so only the
// first column of each run of columns that share a preview column can be drawn: after it, the
// last point drawn is that point. The last point drawn before a row is thus known without
// drawing the rows above it, so the colours of each band's candidate points are gathered on the
// band's own thread, and only drawing them is left in order.
class PreviewPlotter {
 public:
  PreviewPlotter(const CKVR_BmpAlpha32& output, const platform::Rect& client)
      : output_(output), sy_(static_cast<double>(client.bottom - client.top) / output.m_nHeight) {
    const double sx = static_cast<double>(client.right - client.left) / output.m_nWidth;
    for (int x = 0; x < output.m_nWidth; ++x) {
      const int px = static_cast<int>(x * sx);
      if (x == 0 || px != xs_.back()) {
        columns_.push_back(x);
        xs_.push_back(px);
      }
    }
  }

  // The reported colours of the candidate points of rows [yBegin, yEnd), row after row.
  std::vector<uint32_t> Gather(int yBegin, int yEnd) const {
    std::vector<uint32_t> colours(static_cast<size_t>(yEnd - yBegin) * columns_.size());
    uint32_t* to = colours.data();
    for (int y = yBegin; y < yEnd; ++y) {
      const uint32_t* row =
          output_.m_pBits + static_cast<ptrdiff_t>(output_.m_nHeight - 1 - y) * output_.m_nWidth;
      for (const int x : columns_) *to++ = mix_detail::ReportedColour(row[x]);
    }
    return colours;
  }

  // Draws rows [yBegin, yEnd) from their gathered colours; returns the number of points drawn.
  long Draw(int yBegin, int yEnd, const std::vector<uint32_t>& colours, MixPreview& preview) {
    long drawn = 0;
    const std::span<const int> xs(xs_);
    for (int y = yBegin; y < yEnd; ++y) {
      const int py = static_cast<int>(y * sy_);
      // Only the row's first point can equal the last one drawn.
      const size_t first = xs_.front() == lastX_ && py == lastY_ ? 1 : 0;
      const size_t count = xs_.size() - first;
      if (count > 0) {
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

 private:
  const CKVR_BmpAlpha32& output_;
  double sy_;
  std::vector<int> columns_;  // the first output column of each run
  std::vector<int> xs_;       // its preview column
  int lastX_ = 0;
  int lastY_ = 0;
};

// The host's client surface as the preview's target.
class SurfacePreview final : public MixPreview {
 public:
  SurfacePreview(MixHost& host, platform::Surface& surface) : host_(host), surface_(surface) {
    header_.biHeight = 1;
    header_.biPlanes = 1;
    header_.biBitCount = 32;
    header_.biCompression = platform::kBiRgb;
  }

  void DrawPoints(int y, std::span<const int> xs, std::span<const uint32_t> colours) override {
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
      row_[i] = (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
    }
    header_.biWidth = static_cast<int32_t>(row_.size());
    surface_.PutDib(x0, y, header_.biWidth, 1, 0, 0, 0, 1, row_.data(), header_);
  }
  void RowsDrawn(int, long count) override { host_.PreviewPointsDrawn(count); }

 private:
  MixHost& host_;
  platform::Surface& surface_;
  platform::BitmapInfoHeader header_;
  std::vector<uint32_t> row_;
};

// The fast path in bands of rows spread over the cores, reporting rows done.
void MixInBands(MixHost& host, MixInputs inputs, int mode, CKVR_BmpAlpha32& output) {
  const int height = output.m_nHeight;
  const size_t bands = static_cast<size_t>((height + kBandRows - 1) / kBandRows);
  host.Progress(MixStage::kMixing, 0, height);
  platform::ParallelFor(
      bands,
      [&](size_t band) {
        const int begin = static_cast<int>(band) * kBandRows;
        MixRows(inputs, mode, output, begin, std::min(height, begin + kBandRows));
      },
      [&](size_t done) {
        host.Progress(
            MixStage::kMixing,
            static_cast<int>(std::min<size_t>(done * kBandRows, static_cast<size_t>(height))),
            height);
      });
}

// A reason about the output file that starts with its name.
std::string AboutOutput(const std::string& target, const std::string& reason) {
  if (reason.empty()) return target + ": cannot be written";
  if (reason.rfind(target + ": ", 0) == 0) return reason;
  return target + ": " + reason;
}

}  // namespace

bool CheckMixBeforeDecoding(MixHost& host, const CKVR_PathList& list, bool streamed,
                            MixOutcome& outcome) {
  const int n = list.GetCount();
  bool refused = false;
  int64_t width = 0, height = 0;
  uint64_t need = 0;
  for (int i = 0; i < n; ++i) {
    const std::string& path = list.GetAt(i).m_strPath;
    platform::SetLastError(std::string());
    uint64_t fileBytes = 0;
    const std::optional<platform::ImageHeader> header = platform::ProbeImageFile(path, &fileBytes);
    if (!header) {
      refused = true;
      continue;
    }
    width = std::max(width, header->width);
    height = std::max(height, header->height);
    if (streamed && !header->decodesWhole) {
      need += header->workBytes;  // rows come and go; a progressive JPEG keeps its coefficients
    } else {
      need += fileBytes + header->DecodeBytes() +
              static_cast<uint64_t>(header->width * header->height) * 4;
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
  const std::string target = host.OutputPath(MixOutputName(list));
  platform::SetLastError(std::string());
  if (!host.CanWriteOutput(target)) {
    outcome.detail = AboutOutput(target, platform::LastError());
    return false;
  }
  if (!streamed) need += static_cast<uint64_t>(width * height) * 4;
  if (!platform::WithinMemoryBudget(need)) {
    outcome.detail = "the images need " + platform::FormatBytes(need) +
                     " of memory, more than the memory budget of " +
                     platform::FormatBytes(platform::MemoryBudget()) + " (" +
                     platform::MemoryBudgetSource() + ")";
    return false;
  }
  return true;
}

namespace {

// Everything between the drop's paths and the releases, for at least two paths. True when the
// file was written; false when the run fails (the drawing context is then already released).
// Fills in outcome as far as the run gets.
bool LoadMixAndWrite(MixHost& host, const CKVR_PathList& list, RunHolders& holders,
                     bool& surfaceOpen, MixOutcome& outcome) {
  const int n = list.GetCount();
  const bool progress = host.WantsProgress();
  if (progress) host.Progress(MixStage::kLoading, 0, n);
  if (!CheckMixBeforeDecoding(host, list, /*streamed=*/false, outcome)) return false;
  const bool autoOrient = host.AutoOrient();

  // Every file is loaded and converted, even after a failure; results combine in drop order.
  std::vector<LoadOutcome> loads(static_cast<size_t>(n));
  auto load = [&](size_t i) {
    LoadAndConvert(holders.inputs[i], list.GetAt(static_cast<int>(i)).m_strPath, autoOrient,
                   loads[i]);
  };
  if (progress) {
    platform::ParallelFor(static_cast<size_t>(n), load, [&](size_t done) {
      host.Progress(MixStage::kLoading, static_cast<int>(done), n);
    });
  } else {
    platform::ParallelFor(static_cast<size_t>(n), load);
  }

  int success = 1;
  int width = 0;
  int height = 0;
  std::vector<MixInputResult>& results = outcome.inputs;
  results.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const LoadOutcome& loaded = loads[static_cast<size_t>(i)];
    success = success & loaded.loaded & loaded.converted;
    if (loaded.width >= width) width = loaded.width;
    if (loaded.height >= height) height = loaded.height;
    results.push_back(
        {list.GetAt(i).m_strPath, loaded.loaded != 0 && loaded.converted != 0, loaded.reason});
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

  const int mode = host.SelectedMode();

  platform::Surface* surface = host.ClientSurface();
  surfaceOpen = true;
  const platform::Rect rect = host.ClientRect();

  std::vector<const CKVR_BmpAlpha32*> images(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    images[static_cast<size_t>(i)] =
        static_cast<const CKVR_BmpAlpha32*>(holders.inputs[static_cast<size_t>(i)].GetHeldObject());
  }
  const MixInputs inputs(images.data(), images.size());
  if (surface != nullptr) {
    SurfacePreview preview(host, *surface);
    MixWithPreview(inputs, mode, *output, rect, preview);
  } else if (progress) {
    MixInBands(host, inputs, mode, *output);
  } else {
    MixImages(inputs, mode, *output);
  }

  const std::string target = host.OutputPath(MixOutputName(list));
  if (progress) host.Progress(MixStage::kWriting, 0, 1);
  platform::SetLastError(std::string());
  if (host.WriteOutput(*output, target) != 0) {
    outcome.outputPath = target;
    host.Redraw();
    surfaceOpen = false;
    host.ReleaseClientSurface();
    return true;
  }
  outcome.detail = AboutOutput(target, platform::LastError());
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

  PreviewPlotter plotter(output, client);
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
        colours[band] = plotter.Gather(begin, bandEnd(band));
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

std::string MixOutputName(const CKVR_PathList& list) {
  CKVR_Path path;
  path.m_strPath = list.GetAt(0).m_strPath;
  path.SetExtension("bmp");
  std::vector<std::string> titles;
  titles.reserve(static_cast<size_t>(list.GetCount()));
  for (int i = 0; i < list.GetCount(); ++i) titles.push_back(list.GetAt(i).GetTitle());
  path.SetTitle(MixOutputTitle(titles, path.GetExtension()));
  return path.m_strPath;
}

MixOutcome RunMixSteps(MixHost& host, const platform::DropHandle& drop, const MixSteps& steps) {
  MixOutcome outcome;
  std::unique_ptr<CKVR_PathList> list;
  bool surfaceOpen = false;
  try {
    list = std::make_unique<CKVR_PathList>();
    list->AddDroppedFiles(drop);
    if (list->GetCount() < 2) {
      host.ShowMessage(kNeedTwoFilesMessage);
      host.Redraw();
      outcome.result = MixOutcome::Result::kTooFewFiles;
      return outcome;
    }
    if (steps.run(*list, surfaceOpen, outcome)) {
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
  host.RunFailing(outcome);
  host.ShowMessage(kFailedMessage);
  host.Redraw();
  outcome.result = MixOutcome::Result::kFailed;
  return outcome;
}

MixOutcome RunMix(MixHost& host, const platform::DropHandle& drop) {
  std::unique_ptr<RunHolders> holders;
  auto run = [&](const CKVR_PathList& list, bool& surfaceOpen, MixOutcome& outcome) {
    holders = std::make_unique<RunHolders>(static_cast<size_t>(list.GetCount()));
    if (!LoadMixAndWrite(host, list, *holders, surfaceOpen, outcome)) return false;
    holders.reset();
    return true;
  };
  auto release = [&] { holders.reset(); };
  return RunMixSteps(host, drop, {run, release});
}
