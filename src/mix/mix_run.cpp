#include "mix/mix_run.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mix/mix_engine.h"
#include "mix/orient.h"
#include "mix/output_name.h"
#include "mix/path_list.h"
#include "platform/parallel.h"
#include "platform/types.h"
#include "toolkit/core/path.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/images/bmp_alpha32.h"

int MixHost::WriteOutput(CKVR_BmpAlpha32& image, const std::string& path) {
  return image.SaveBmp24(path.c_str());
}

namespace {

// Rows per task when the mix is banded for progress.
constexpr int kBandRows = 16;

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

// The output file name: the first file's folder, every title joined by "-", "-Mix", ".bmp"
// (shortened where that would be too long a file name).
std::string OutputName(const CKVR_PathList& list) {
  CKVR_Path path;
  path.m_strPath = list.GetAt(0).m_strPath;
  path.SetExtension("bmp");
  std::vector<std::string> titles;
  titles.reserve(static_cast<size_t>(list.GetCount()));
  for (int i = 0; i < list.GetCount(); ++i) titles.push_back(list.GetAt(i).GetTitle());
  path.SetTitle(MixOutputTitle(titles, path.GetExtension()));
  return path.m_strPath;
}

void MixWithPreview(MixHost& host, platform::Surface& surface, const platform::Rect& rect,
                    MixInputs inputs, int mode, CKVR_BmpAlpha32& output) {
  const double sx = static_cast<double>(rect.right - rect.left) / output.m_nWidth;
  const double sy = static_cast<double>(rect.bottom - rect.top) / output.m_nHeight;
  int lastX = 0;
  int lastY = 0;
  MixImages(inputs, mode, output, [&](int x, int y, uint32_t colour) {
    const int px = static_cast<int>(x * sx);
    const int py = static_cast<int>(y * sy);
    if (px == lastX && py == lastY) return;
    surface.SetPixel(px, py, colour);
    lastX = px;
    lastY = py;
    host.PreviewPointDrawn();
  });
}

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

// Everything between the drop's paths and the releases, for at least two paths. True when the
// file was written; false when the run fails (the drawing context is then already released).
// Fills in outcome as far as the run gets.
bool LoadMixAndWrite(MixHost& host, const CKVR_PathList& list, RunHolders& holders,
                     bool& surfaceOpen, MixOutcome& outcome) {
  const int n = list.GetCount();
  const bool progress = host.WantsProgress();
  const bool autoOrient = host.AutoOrient();

  // Every file is loaded and converted, even after a failure; results combine in drop order.
  std::vector<LoadOutcome> loads(static_cast<size_t>(n));
  auto load = [&](size_t i) {
    LoadAndConvert(holders.inputs[i], list.GetAt(static_cast<int>(i)).m_strPath, autoOrient,
                   loads[i]);
  };
  if (progress) {
    host.Progress(MixStage::kLoading, 0, n);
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
    MixWithPreview(host, *surface, rect, inputs, mode, *output);
  } else if (progress) {
    MixInBands(host, inputs, mode, *output);
  } else {
    MixImages(inputs, mode, *output);
  }

  const std::string target = host.OutputPath(OutputName(list));
  if (progress) host.Progress(MixStage::kWriting, 0, 1);
  platform::SetLastError(std::string());
  if (host.WriteOutput(*output, target) != 0) {
    outcome.outputPath = target;
    host.Redraw();
    surfaceOpen = false;
    host.ReleaseClientSurface();
    return true;
  }
  const std::string reason = platform::LastError();
  outcome.detail = target + ": " + (reason.empty() ? "cannot be written" : reason);
  surfaceOpen = false;
  host.ReleaseClientSurface();
  return false;
}

}  // namespace

MixOutcome RunMix(MixHost& host, const platform::DropHandle& drop) {
  MixOutcome outcome;
  std::unique_ptr<CKVR_PathList> list;
  std::unique_ptr<RunHolders> holders;
  bool surfaceOpen = false;
  try {
    list = std::make_unique<CKVR_PathList>();
    list->AddDroppedFiles(drop);
    const int n = list->GetCount();
    if (n < 2) {
      host.ShowMessage(kNeedTwoFilesMessage);
      host.Redraw();
      outcome.result = MixOutcome::Result::kTooFewFiles;
      return outcome;
    }
    holders = std::make_unique<RunHolders>(static_cast<size_t>(n));
    if (LoadMixAndWrite(host, *list, *holders, surfaceOpen, outcome)) {
      holders.reset();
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
  holders.reset();
  host.ShowMessage(kFailedMessage);
  host.Redraw();
  outcome.result = MixOutcome::Result::kFailed;
  return outcome;
}
