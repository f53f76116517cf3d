#include "mix/mix_run.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "mix/mix_engine.h"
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

void LoadAndConvert(CKVR_BitmapGeneric& holder, const std::string& path, LoadOutcome& out) {
  try {
    // LastError is per thread: clear what an earlier task on this thread left.
    platform::SetLastError(std::string());
    out.loaded = holder.LoadFile(kImageArgb, path);
    if (!out.loaded) out.reason = platform::LastError();
    out.converted = holder.ConvertTo(kImageBmpAlpha32);
    if (!out.converted && out.reason.empty()) out.reason = platform::LastError();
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

// The output file name: the first file's folder, every title joined by "-", "-Mix", ".bmp".
std::string OutputName(const CKVR_PathList& list) {
  CKVR_Path path;
  path.m_strPath = list.GetAt(0).m_strPath;
  path.SetExtension("bmp");
  std::string name;
  for (int i = 0; i < list.GetCount(); ++i) {
    if (i > 0) name += "-";
    name += list.GetAt(i).GetTitle();
  }
  name += "-Mix";
  path.SetTitle(name);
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

// A reason about the output file that starts with its name.
std::string AboutOutput(const std::string& target, const std::string& reason) {
  if (reason.empty()) return target + ": cannot be written";
  if (reason.rfind(target + ": ", 0) == 0) return reason;
  return target + ": " + reason;
}

// Before anything is decoded: every input's header, the output's size and folder, and the memory
// the run would take (every input decoded at once, its file bytes and its 32-bit copy beside it,
// and the output). False when the run cannot succeed; outcome then says why.
bool CheckBeforeLoading(MixHost& host, const CKVR_PathList& list, MixOutcome& outcome) {
  const int n = list.GetCount();
  std::vector<MixInputResult> probed;
  probed.reserve(static_cast<size_t>(n));
  bool refused = false;
  int64_t width = 0, height = 0;
  uint64_t need = 0;
  for (int i = 0; i < n; ++i) {
    const std::string& path = list.GetAt(i).m_strPath;
    platform::SetLastError(std::string());
    uint64_t fileBytes = 0;
    const std::optional<platform::ImageHeader> header = platform::ProbeImageFile(path, &fileBytes);
    probed.push_back({path, header.has_value(), header ? std::string() : platform::LastError()});
    if (!header) {
      refused = true;
      continue;
    }
    width = std::max(width, header->width);
    height = std::max(height, header->height);
    need += fileBytes + header->DecodeBytes() +
            static_cast<uint64_t>(header->width * header->height) * 4;
  }
  if (refused) {
    outcome.inputs = std::move(probed);
    return false;
  }
  if (width > 0 && height > 0 && !platform::ImageSizeAllowed(width, height)) {
    outcome.detail = "the output would be " + std::to_string(width) + " x " +
                     std::to_string(height) + " pixels, more than the largest image (" +
                     std::to_string(platform::kMaxImagePixels) + " pixels)";
    return false;
  }
  const std::string target = host.OutputPath(OutputName(list));
  platform::SetLastError(std::string());
  if (!host.CanWriteOutput(target)) {
    outcome.detail = AboutOutput(target, platform::LastError());
    return false;
  }
  need += static_cast<uint64_t>(width * height) * 4;
  if (!platform::WithinMemoryBudget(need)) {
    outcome.detail = "the images need " + platform::FormatBytes(need) +
                     " of memory, more than the memory budget of " +
                     platform::FormatBytes(platform::MemoryBudget()) + " (" +
                     platform::MemoryBudgetSource() + ")";
    return false;
  }
  return true;
}

// Everything between the drop's paths and the releases, for at least two paths. True when the
// file was written; false when the run fails (the drawing context is then already released).
// Fills in outcome as far as the run gets.
bool LoadMixAndWrite(MixHost& host, const CKVR_PathList& list, RunHolders& holders,
                     bool& surfaceOpen, MixOutcome& outcome) {
  const int n = list.GetCount();
  const bool progress = host.WantsProgress();
  if (progress) host.Progress(MixStage::kLoading, 0, n);
  if (!CheckBeforeLoading(host, list, outcome)) return false;

  // Every file is loaded and converted, even after a failure; results combine in drop order.
  std::vector<LoadOutcome> loads(static_cast<size_t>(n));
  auto load = [&](size_t i) {
    LoadAndConvert(holders.inputs[i], list.GetAt(static_cast<int>(i)).m_strPath, loads[i]);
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
  outcome.detail = AboutOutput(target, platform::LastError());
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
