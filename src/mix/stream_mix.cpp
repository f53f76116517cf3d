#include "mix/stream_mix.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mix/mix_engine.h"
#include "mix/path_list.h"
#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/threads.h"
#include "platform/types.h"
#include "toolkit/images/bmp_band_writer.h"

namespace {

// Bands each input may hold at once: the one being mixed and two decoded ahead.
constexpr int kInputSlots = 3;
// Output bands mixed, waiting to be written, or being written.
constexpr int kOutputSlots = 3;
// The band buffers of all inputs and the output together stay near this size; the band height
// follows from it.
constexpr size_t kBandBudget = size_t{96} << 20;
constexpr int kMaxBandRows = 64;
// Descriptors kept free for the output, the libraries and the front end.
constexpr uint64_t kSpareDescriptors = 32;
// The share of physical memory the mix run may plan to use before a drop is streamed instead.
constexpr uint64_t kWholeRunShareOfMemory = 4;  // one quarter
// Bytes of decoded picture per byte of file, for formats whose header is not read.
constexpr uint64_t kDecodedPerFileByte = 16;

using platform::RowDecoder;

// Runs work(0) .. work(count - 1) at once, work(0) on the calling thread; returns when all have.
template <typename Work>
void RunWorkers(size_t count, Work&& work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t t = 1; t < count; ++t) {
    try {
      threads.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;  // fewer workers; the ones running share every task
    }
  }
  work(size_t{0});
  for (std::thread& thread : threads) thread.join();
}

struct Input {
  std::unique_ptr<RowDecoder> decoder;
  int width = 0;
  int height = 0;
  int bands = 0;    // bands of the output that reach its rows
  int decoded = 0;  // bands decoded so far
  bool busy = false;
  bool blocked = false;  // waiting for a slot
  bool failed = false;
  std::string reason;
  std::unique_ptr<uint32_t[]> slots;  // kInputSlots bands of rows
};

// Where the mixed bands go, in order from the top.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void WriteRows(int top, int count, const uint32_t* pixels) = 0;
  // False with the reason in LastError(); may throw platform::FileError.
  virtual bool Commit() = 0;
};

class BmpSink final : public OutputSink {
 public:
  explicit BmpSink(std::unique_ptr<Bmp24BandWriter> writer) : writer_(std::move(writer)) {}
  void WriteRows(int top, int count, const uint32_t* pixels) override {
    writer_->WriteRows(top, count, pixels);
  }
  bool Commit() override {
    writer_->Commit();
    return true;
  }

 private:
  std::unique_ptr<Bmp24BandWriter> writer_;
};

// Formats whose encoder takes a whole picture: the output (never the inputs) is kept.
class EncoderSink final : public OutputSink {
 public:
  EncoderSink(std::unique_ptr<platform::ArgbImage> image, std::string path,
              const platform::ImageEncoder& encoder)
      : image_(std::move(image)), path_(std::move(path)), encoder_(encoder) {}
  void WriteRows(int top, int count, const uint32_t* pixels) override {
    const size_t width = static_cast<size_t>(image_->Width());
    std::copy(pixels, pixels + width * static_cast<size_t>(count), image_->Row(top));
  }
  bool Commit() override { return platform::EncodeImageFile(*image_, path_, encoder_); }

 private:
  std::unique_ptr<platform::ArgbImage> image_;
  std::string path_;
  const platform::ImageEncoder& encoder_;
};

// PNG, JPEG and TIFF encoded row by row as the bands come.
class RowEncoderSink final : public OutputSink {
 public:
  RowEncoderSink(std::unique_ptr<platform::RowEncoder> encoder, std::string path)
      : encoder_(std::move(encoder)), path_(std::move(path)) {}
  void WriteRows(int, int count, const uint32_t* pixels) override {
    if (!encoder_->WriteRows(pixels, static_cast<size_t>(width_), count)) {
      throw platform::FileError(path_, platform::LastError());
    }
  }
  bool Commit() override { return encoder_->Finish(); }
  void SetWidth(int width) { width_ = width; }

 private:
  std::unique_ptr<platform::RowEncoder> encoder_;
  std::string path_;
  int width_ = 0;
};

// The reason of a file error without the path it starts with.
std::string ReasonOf(const platform::FileError& e) {
  const std::string what = e.what();
  const std::string prefix = e.Path() + ": ";
  return what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
}

// Everything that happens between the inputs' headers and the last row written.
class Pipeline {
 public:
  // Without a sink the inputs are only read to their ends, to find every one that fails.
  Pipeline(MixHost& host, std::vector<Input>& inputs, int mode, int width, int height, int bandRows,
           OutputSink* sink, platform::Surface* surface, const platform::Rect& rect)
      : host_(host),
        inputs_(inputs),
        mode_(mode),
        width_(width),
        height_(height),
        bandRows_(bandRows),
        bands_((height + bandRows - 1) / bandRows),
        sink_(sink),
        surface_(surface),
        progress_(host.WantsProgress() && sink != nullptr),
        inputFailed_(sink == nullptr) {
    if (surface_ != nullptr) {
      sx_ = static_cast<double>(rect.right - rect.left) / width;
      sy_ = static_cast<double>(rect.bottom - rect.top) / height;
    }
    if (!inputFailed_) {
      const size_t outRows = static_cast<size_t>(bandRows_) * kOutputSlots;
      output_.reset(new uint32_t[outRows * static_cast<size_t>(width_)]);
    }
    for (size_t i = 0; i < inputs_.size(); ++i) {
      Input& in = inputs_[i];
      if (in.failed) continue;
      in.bands = (in.height + bandRows_ - 1) / bandRows_;
      if (!inputFailed_) {
        in.slots.reset(new uint32_t[static_cast<size_t>(bandRows_) * kInputSlots *
                                    static_cast<size_t>(in.width)]);
      }
      ready_.push_back(i);
    }
    piecesDone_.assign(kOutputSlots, 0);
    piecesPerBand_ =
        static_cast<int>(std::min<size_t>(static_cast<size_t>(bandRows_), platform::UsableCores()));
    CountPending();
  }

  // Runs to the end on the calling thread and the workers. Rethrows the first exception of a
  // task; an input that fails leaves its reason in the input.
  void Run() {
    RunWorkers(platform::UsableCores(), [this](size_t worker) { Work(worker == 0); });
    if (error_) std::rethrow_exception(error_);
  }

  bool InputFailed() const { return inputFailed_; }

 private:
  enum class Kind { None, Decode, Mix, Write, Preview };
  struct Task {
    Kind kind = Kind::None;
    size_t input = 0;
    int band = 0;
    int piece = 0;
  };

  int BandTop(int band) const { return band * bandRows_; }
  int BandRowCount(int band) const {
    return std::min(height_, BandTop(band) + bandRows_) - BandTop(band);
  }
  uint32_t* OutputBand(int band) {
    return output_.get() + static_cast<size_t>(band % kOutputSlots) * bandRows_ * width_;
  }
  uint32_t* InputBand(Input& in, int band) {
    return in.slots.get() + static_cast<size_t>(band % kInputSlots) * bandRows_ * in.width;
  }
  int PiecesOf(int band) const { return std::min(piecesPerBand_, BandRowCount(band)); }

  // Inputs that reach band nextMix_ but have not decoded it yet.
  void CountPending() {
    pending_ = 0;
    if (nextMix_ >= bands_) return;
    for (const Input& in : inputs_) {
      if (nextMix_ < in.bands && in.decoded <= nextMix_) ++pending_;
    }
  }

  bool Finished() const {
    if (error_ || inputFailed_) return running_ == 0 && (error_ || ready_.empty());
    return written_ == bands_ && (surface_ == nullptr || previewed_ == bands_);
  }

  // Under the lock.
  Task Pick(bool caller) {
    Task task;
    if (error_) return task;
    if (!inputFailed_) {
      if (caller && surface_ != nullptr && previewed_ < mixed_ && !previewing_) {
        previewing_ = true;
        ++running_;
        return {Kind::Preview, 0, previewed_, 0};
      }
      if (!writing_ && written_ < mixed_) {
        writing_ = true;
        ++running_;
        return {Kind::Write, 0, written_, 0};
      }
      const int freeUpTo = std::min(written_, surface_ != nullptr ? previewed_ : written_);
      if (nextMix_ < bands_ && pending_ == 0 && nextMix_ < freeUpTo + kOutputSlots) {
        task = {Kind::Mix, 0, nextMix_, handed_};
        if (handed_ == 0) piecesDone_[static_cast<size_t>(nextMix_ % kOutputSlots)] = 0;
        if (++handed_ == PiecesOf(nextMix_)) {
          ++nextMix_;
          handed_ = 0;
          CountPending();
        }
        ++running_;
        return task;
      }
    }
    if (!ready_.empty()) {
      const size_t i = ready_.front();
      ready_.pop_front();
      Input& in = inputs_[i];
      in.busy = true;
      ++running_;
      return {Kind::Decode, i, in.decoded, 0};
    }
    return task;
  }

  // Under the lock, after a decode of input i.
  void Requeue(size_t i) {
    Input& in = inputs_[i];
    if (in.failed || in.decoded >= in.bands) return;
    if (inputFailed_ || in.decoded < mixed_ + kInputSlots) {
      ready_.push_back(i);
    } else {
      in.blocked = true;
      blocked_.push_back(i);
    }
  }

  void Unblock() {
    auto keep = blocked_.begin();
    for (size_t i : blocked_) {
      Input& in = inputs_[i];
      if (inputFailed_ || in.decoded < mixed_ + kInputSlots) {
        in.blocked = false;
        ready_.push_back(i);
      } else {
        *keep++ = i;
      }
    }
    blocked_.erase(keep, blocked_.end());
  }

  void Work(bool caller) {
    std::unique_ptr<MixRowKernel> kernel;
    std::vector<mix_detail::RowSource> sources;
    std::unique_ptr<uint32_t[]> scratch;
    size_t scratchSize = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (caller) ReportProgress(lock);
      if (Finished()) break;
      Task task = Pick(caller);
      if (task.kind == Kind::None) {
        if (running_ == 0 && !Finished() && !(caller && ProgressDue())) {
          // Nothing runs and nothing can start: cannot happen; end rather than wait forever.
          if (!error_) {
            error_ = std::make_exception_ptr(std::logic_error("the mix stalled"));
          }
          changed_.notify_all();
          break;
        }
        changed_.wait(lock);
        continue;
      }
      lock.unlock();
      std::exception_ptr failure;
      bool decodeOk = true;
      std::string reason;
      try {
        switch (task.kind) {
          case Kind::Decode: {
            Input& in = inputs_[task.input];
            const int rows =
                std::min(in.height, BandTop(task.band) + bandRows_) - BandTop(task.band);
            uint32_t* dst = nullptr;
            if (inputFailed_.load()) {
              // Draining to find every failing input: nothing reads these rows.
              const size_t need = static_cast<size_t>(rows) * in.width;
              if (need > scratchSize) {
                scratch.reset(new uint32_t[need]);
                scratchSize = need;
              }
              dst = scratch.get();
            } else {
              dst = InputBand(in, task.band);
            }
            platform::SetLastError(std::string());
            decodeOk = in.decoder->ReadRows(dst, static_cast<size_t>(in.width), rows);
            if (!decodeOk) reason = platform::LastError();
            break;
          }
          case Kind::Mix:
            if (!kernel) {
              kernel = std::make_unique<MixRowKernel>(mode_, inputs_.size());
              sources.resize(inputs_.size() + 1);
            }
            MixPiece(*kernel, sources.data(), task.band, task.piece);
            break;
          case Kind::Write:
            sink_->WriteRows(BandTop(task.band), BandRowCount(task.band), OutputBand(task.band));
            break;
          case Kind::Preview:
            DrawPreview(task.band);
            break;
          case Kind::None:
            break;
        }
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !error_) error_ = failure;
      Complete(task, decodeOk, reason);
      changed_.notify_all();
    }
  }

  // Under the lock.
  void Complete(const Task& task, bool decodeOk, const std::string& reason) {
    --running_;
    switch (task.kind) {
      case Kind::Decode: {
        Input& in = inputs_[task.input];
        in.busy = false;
        if (!decodeOk) {
          in.failed = true;
          in.reason = reason;
          if (!inputFailed_) {
            inputFailed_ = true;
            Unblock();
          }
          return;
        }
        ++in.decoded;
        if (!inputFailed_ && task.band == nextMix_ && pending_ > 0) --pending_;
        Requeue(task.input);
        break;
      }
      case Kind::Mix: {
        ++piecesDone_[static_cast<size_t>(task.band % kOutputSlots)];
        // Pieces may finish out of order; mixed_ counts the leading bands with every piece done
        // (a band still being handed out cannot be among them).
        while (mixed_ < nextMix_ &&
               piecesDone_[static_cast<size_t>(mixed_ % kOutputSlots)] == PiecesOf(mixed_)) {
          piecesDone_[static_cast<size_t>(mixed_ % kOutputSlots)] = -1;
          ++mixed_;
        }
        Unblock();
        break;
      }
      case Kind::Write:
        writing_ = false;
        ++written_;
        break;
      case Kind::Preview:
        previewing_ = false;
        ++previewed_;
        break;
      case Kind::None:
        break;
    }
  }

  void MixPiece(MixRowKernel& kernel, mix_detail::RowSource* sources, int band, int piece) {
    const int top = BandTop(band);
    const int rows = BandRowCount(band);
    const int pieces = PiecesOf(band);
    const int begin = rows * piece / pieces;
    const int end = rows * (piece + 1) / pieces;
    uint32_t* out = OutputBand(band);
    for (int r = begin; r < end; ++r) {
      const int y = top + r;
      size_t n = 0;
      for (Input& in : inputs_) {
        if (y >= in.height) continue;
        sources[n].row = InputBand(in, band) + static_cast<size_t>(r) * in.width;
        sources[n].width = in.width;
        ++n;
      }
      kernel.MixRow(sources, n, out + static_cast<size_t>(r) * width_, width_);
    }
  }

  // The points RunMix's preview draws for these rows: one per change of preview position.
  void DrawPreview(int band) {
    const int top = BandTop(band);
    const uint32_t* out = OutputBand(band);
    for (int r = 0; r < BandRowCount(band); ++r) {
      const int y = top + r;
      const int py = static_cast<int>(y * sy_);
      const uint32_t* row = out + static_cast<size_t>(r) * width_;
      for (int x = 0; x < width_; ++x) {
        const int px = static_cast<int>(x * sx_);
        if (px == lastX_ && py == lastY_) continue;
        surface_->SetPixel(px, py, mix_detail::ReportedColour(row[x]));
        lastX_ = px;
        lastY_ = py;
        host_.PreviewPointDrawn();
      }
    }
  }

  bool ProgressDue() const { return progress_ && reportedRows_ != WrittenRows(); }
  int WrittenRows() const { return std::min(height_, written_ * bandRows_); }

  // Called with the lock held; reports on the calling thread without it.
  void ReportProgress(std::unique_lock<std::mutex>& lock) {
    if (!ProgressDue() || error_) return;
    const int rows = WrittenRows();
    reportedRows_ = rows;
    lock.unlock();
    try {
      host_.Progress(MixStage::kMixing, rows, height_);
    } catch (...) {
      lock.lock();
      if (!error_) error_ = std::current_exception();
      changed_.notify_all();
      return;
    }
    lock.lock();
  }

  MixHost& host_;
  std::vector<Input>& inputs_;
  const int mode_;
  const int width_;
  const int height_;
  const int bandRows_;
  const int bands_;
  OutputSink* sink_;
  platform::Surface* surface_;
  const bool progress_;
  double sx_ = 0;
  double sy_ = 0;
  int lastX_ = 0;
  int lastY_ = 0;
  std::unique_ptr<uint32_t[]> output_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<size_t> ready_;
  std::vector<size_t> blocked_;
  std::vector<int> piecesDone_;
  int piecesPerBand_ = 1;
  int nextMix_ = 0;    // the band whose pieces are being handed out
  int handed_ = 0;     // pieces of nextMix_ handed out
  int pending_ = 0;    // inputs still to decode band nextMix_
  int mixed_ = 0;      // leading bands completely mixed
  int written_ = 0;    // leading bands written
  int previewed_ = 0;  // leading bands drawn in the preview
  bool writing_ = false;
  bool previewing_ = false;
  int running_ = 0;  // tasks under way
  int reportedRows_ = 0;
  std::atomic<bool> inputFailed_{false};
  std::exception_ptr error_;
};

// The band height that keeps every band buffer within the budget.
int ChooseBandRows(const std::vector<Input>& inputs, int width) {
  size_t perRow = size_t{kOutputSlots} * static_cast<size_t>(width) * 4;
  for (const Input& in : inputs) perRow += size_t{kInputSlots} * static_cast<size_t>(in.width) * 4;
  return static_cast<int>(std::clamp<size_t>(kBandBudget / perRow, 1, kMaxBandRows));
}

// Opens every input, all of them even after a failure; the calling thread reports progress.
void OpenInputs(MixHost& host, const CKVR_PathList& list, std::vector<Input>& inputs) {
  const size_t n = inputs.size();
  const bool progress = host.WantsProgress();
  std::atomic<size_t> next{0};
  std::atomic<size_t> opened{0};
  RunWorkers(std::min(n, platform::UsableCores()), [&](size_t worker) {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      Input& in = inputs[i];
      try {
        in.decoder = platform::OpenRowDecoder(list.GetAt(static_cast<int>(i)).m_strPath);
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
      opened.fetch_add(1);
      if (worker == 0 && progress)
        host.Progress(MixStage::kLoading, static_cast<int>(opened), static_cast<int>(n));
    }
  });
  if (progress) host.Progress(MixStage::kLoading, static_cast<int>(n), static_cast<int>(n));
}

std::vector<MixInputResult> Results(const CKVR_PathList& list, const std::vector<Input>& inputs) {
  std::vector<MixInputResult> results;
  results.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    results.push_back(
        {list.GetAt(static_cast<int>(i)).m_strPath, !inputs[i].failed, inputs[i].reason});
  }
  return results;
}

std::unique_ptr<OutputSink> OpenSink(MixHost& host, const std::string& target, int width,
                                     int height) {
  platform::SetLastError(std::string());
  if (const platform::ImageEncoder* encoder = host.OutputEncoder()) {
    if (platform::EncodesRows(*encoder)) {
      std::unique_ptr<platform::RowEncoder> rows =
          platform::OpenRowEncoder(target, *encoder, width, height);
      if (!rows) return nullptr;
      auto sink = std::make_unique<RowEncoderSink>(std::move(rows), target);
      sink->SetWidth(width);
      return sink;
    }
    std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(width, height);
    if (!image) {
      platform::SetLastError("out of memory");
      return nullptr;
    }
    return std::make_unique<EncoderSink>(std::move(image), target, *encoder);
  }
  std::unique_ptr<Bmp24BandWriter> writer = Bmp24BandWriter::Open(target, width, height);
  if (!writer) return nullptr;
  return std::make_unique<BmpSink>(std::move(writer));
}

// Everything after the two-file check. True when the file was written.
bool StreamAndWrite(MixHost& host, const CKVR_PathList& list, bool& surfaceOpen) {
  const size_t n = static_cast<size_t>(list.GetCount());
  const uint64_t descriptors = platform::OpenFileLimit();
  if (n + kSpareDescriptors > descriptors) {
    host.FailureDetail(
        "too many inputs: " + std::to_string(n) +
        " files must be open at once, and this system allows " +
        std::to_string(descriptors > kSpareDescriptors ? descriptors - kSpareDescriptors : 0) +
        " (raise the limit with ulimit -n)");
    return false;
  }

  std::vector<Input> inputs(n);
  OpenInputs(host, list, inputs);
  int width = 0;
  int height = 0;
  bool failed = false;
  for (const Input& in : inputs) {
    failed = failed || in.failed;
    width = std::max(width, in.width);
    height = std::max(height, in.height);
  }
  if (failed) {
    // Every file is tried to its end, as the mix run loads every one, so all reasons are known.
    Pipeline drain(host, inputs, 0, width, height, ChooseBandRows(inputs, width), nullptr, nullptr,
                   {});
    drain.Run();
    host.InputsLoaded(Results(list, inputs));
    return false;
  }
  if (width <= 0 || height <= 0) {
    host.InputsLoaded(Results(list, inputs));
    host.FailureDetail("the images have no pixels");
    return false;
  }

  const int mode = host.SelectedMode();
  const std::string target = host.OutputPath(MixOutputName(list));
  std::unique_ptr<OutputSink> sink;
  try {
    sink = OpenSink(host, target, width, height);
  } catch (const platform::FileError& e) {
    host.InputsLoaded(Results(list, inputs));
    host.FailureDetail(target + ": " + ReasonOf(e));
    return false;
  }
  if (!sink) {
    host.InputsLoaded(Results(list, inputs));
    const std::string reason = platform::LastError();
    host.FailureDetail(target + ": " + (reason.empty() ? "cannot be written" : reason));
    return false;
  }

  platform::Surface* surface = host.ClientSurface();
  surfaceOpen = true;
  const platform::Rect rect = host.ClientRect();
  if (host.WantsProgress()) host.Progress(MixStage::kMixing, 0, height);

  Pipeline pipeline(host, inputs, mode, width, height, ChooseBandRows(inputs, width), sink.get(),
                    surface, rect);
  try {
    pipeline.Run();
  } catch (const platform::FileError& e) {
    host.InputsLoaded(Results(list, inputs));
    host.FailureDetail(target + ": " + ReasonOf(e));
    return false;
  }
  host.InputsLoaded(Results(list, inputs));
  if (pipeline.InputFailed()) return false;

  if (host.WantsProgress()) host.Progress(MixStage::kWriting, 0, 1);
  bool committed = false;
  platform::SetLastError(std::string());
  try {
    committed = sink->Commit();
  } catch (const platform::FileError& e) {
    platform::SetLastError(ReasonOf(e));
  }
  if (!committed) {
    const std::string reason = platform::LastError();
    host.FailureDetail(target + ": " + (reason.empty() ? "cannot be written" : reason));
    return false;
  }
  host.OutputWritten(target);
  host.Redraw();
  surfaceOpen = false;
  host.ReleaseClientSurface();
  return true;
}

}  // namespace

void RunStreamMix(MixHost& host, const platform::DropHandle& drop) {
  bool surfaceOpen = false;
  try {
    CKVR_PathList list;
    list.AddDroppedFiles(drop);
    if (list.GetCount() < 2) {
      host.ShowMessage(kNeedTwoFilesMessage);
      host.Redraw();
      return;
    }
    if (StreamAndWrite(host, list, surfaceOpen)) return;
  } catch (const std::bad_alloc&) {
    host.FailureDetail("out of memory");
  } catch (const std::exception& e) {
    host.FailureDetail(e.what());
  }
  if (surfaceOpen) host.ReleaseClientSurface();
  host.ShowMessage(kFailedMessage);
  host.Redraw();
}

bool DropFitsInMemory(const std::vector<std::string>& paths) {
  const uint64_t physical = platform::PhysicalMemoryBytes();
  if (physical == 0) return true;
  const uint64_t budget = physical / kWholeRunShareOfMemory;
  uint64_t inputs = 0;
  uint64_t largest = 0;
  int64_t width = 0;
  int64_t height = 0;
  for (const std::string& path : paths) {
    int64_t w = 0;
    int64_t h = 0;
    uint64_t bytes = 0;
    if (platform::ReadImageSize(path, &w, &h)) {
      bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4;
      width = std::max(width, w);
      height = std::max(height, h);
    } else {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(path, ec);
      bytes = ec ? 0 : static_cast<uint64_t>(size) * kDecodedPerFileByte;
    }
    inputs += bytes;
    largest = std::max(largest, bytes);
    if (inputs > budget) return false;
  }
  // Every input's 32-bit image, the decoded picture being converted, the output and its file.
  const uint64_t output = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 7;
  return inputs + largest + output <= budget;
}

void RunDropMix(MixHost& host, const platform::DropHandle& drop) {
  std::vector<std::string> paths;
  try {
    CKVR_PathList list;
    list.AddDroppedFiles(drop);
    for (int i = 0; i < list.GetCount(); ++i) paths.push_back(list.GetAt(i).m_strPath);
  } catch (const std::bad_alloc&) {
    // The run itself reports what fails.
  }
  if (DropFitsInMemory(paths)) {
    RunMix(host, drop);
  } else {
    RunStreamMix(host, drop);
  }
}
