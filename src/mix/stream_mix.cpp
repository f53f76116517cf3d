#include "mix/stream_mix.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mix/calibration.h"
#include "mix/darks.h"
#include "mix/frame_sequence.h"
#include "mix/mix_depth.h"
#include "mix/mix_engine.h"
#include "mix/mix_engine_deep.h"
#include "mix/prefix_mix.h"
#include "mix/run_parts.h"
#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/file.h"
#include "platform/image_metadata.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/threads.h"
#include "platform/types.h"
#include "toolkit/images/bmp_alpha32.h"
#include "toolkit/images/bmp_band_writer.h"

namespace {

// Each input holds three bands: the one being mixed and two being decoded ahead of it.
constexpr int kSlots = 3;
// A 16-bit input holds more where the band budget allows: enough short bands to be decoded this
// many rows ahead of the mix. 16-bit TIFFs come in strips of up to 128 rows (libvips' default)
// that are inflated whole when the first of their rows is asked for: a strip and a little more
// ahead, the next strip of every input is inflated while the rows of the last one are mixed,
// instead of every core waiting for all of them at once.
constexpr size_t kDeepAheadRows = 136;
// The output holds more: the mixer may run ahead of a writer that compresses, which then takes
// every band mixed meanwhile at once, with their compression jobs spread over the pool.
constexpr int kOutputSlots = 8;
// The frame sequence's bands: the one being written and the one being mixed.
constexpr int kFrameSlots = 2;
// The band buffers of all inputs and the output together stay near this size; the band height
// follows from it.
constexpr size_t kBandBudget = size_t{96} << 20;
// The same for the bands of a frame sequence.
constexpr size_t kFrameBandBudget = size_t{96} << 20;
// A band of one picture holds at most this much (64 rows of 4096 pixels): small enough to stay
// in the caches between its decode and its mix, and to start the first mix early.
constexpr size_t kBandBytes = size_t{1} << 20;
// Keeps band tops and row counts within int.
constexpr size_t kMaxBandRows = size_t{1} << 24;
// With darks, a row is taken off and mixed this many pixels at a time: the piece of every input
// row stays in the core's cache between the two.
constexpr int kDarkPiecePixels = 256;
constexpr int kCacheLinePixels = 16;
constexpr size_t kCacheLineBytes = 64;
// The share of the run's memory budget the mix run may plan to use before a drop is streamed
// instead (with the default budget, a quarter of physical memory).
constexpr uint64_t kWholeRunShareOfBudget = 2;
// Bytes of decoded picture per byte of file, for formats whose header is not read.
constexpr uint64_t kDecodedPerFileByte = 16;

struct Input {
  std::string path;
  std::unique_ptr<platform::RowDecoder> decoder;
  int width = 0;
  int height = 0;
  int bands = 0;         // bands of the output that reach its rows
  bool leftOut = false;  // by the first look: never opened
  bool failed = false;
  std::string reason;
  // Rows are decoded at this depth: 16 for 16-bit pictures (and every dark) of a run that
  // computes at 16 bits, else 8; an 8-bit input is widened only where it is mixed.
  int sampleBits = 8;
  int slotCount = kSlots;                 // bands held (ChooseBandRows)
  std::unique_ptr<uint32_t[]> slots;      // slotCount bands of rows at 8 bits
  std::unique_ptr<uint64_t[]> deepSlots;  // or at 16
  size_t PixelBytes() const { return sampleBits == 16 ? 8 : 4; }
};

// Where the mixed bands go, in order from the top.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Throws platform::FileError.
  virtual void WriteRows(int top, int count, const uint32_t* pixels) = 0;
  // WriteRows in three steps (as RowEncoder::StageRows): the jobs to run before EmitJobs, which
  // may run on any threads at once. Throw platform::FileError.
  virtual int StageRows(int top, int count, const uint32_t* pixels) {
    WriteRows(top, count, pixels);
    return 0;
  }
  // The same two for 16-bit rows, which only a 16-bit row encoder takes.
  virtual void WriteDeepRows(int /*top*/, int /*count*/, const uint64_t* /*pixels*/) {
    throw std::logic_error("this output takes no 16-bit rows");
  }
  virtual int StageDeepRows(int /*top*/, int /*count*/, const uint64_t* /*pixels*/) {
    throw std::logic_error("this output takes no 16-bit rows");
  }
  virtual void RunJob(int /*job*/) {}
  virtual void EmitJobs() {}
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

// PNG, JPEG and TIFF, encoded as the bands come.
class RowEncoderSink final : public OutputSink {
 public:
  RowEncoderSink(std::unique_ptr<platform::RowEncoder> encoder, std::string path, int width)
      : encoder_(std::move(encoder)), path_(std::move(path)), width_(width) {}
  void WriteRows(int, int count, const uint32_t* pixels) override { Write(pixels, count); }
  void WriteDeepRows(int, int count, const uint64_t* pixels) override { Write(pixels, count); }
  int StageRows(int, int count, const uint32_t* pixels) override {
    return Staged(encoder_->StageRows(pixels, static_cast<size_t>(width_), count));
  }
  int StageDeepRows(int, int count, const uint64_t* pixels) override {
    return Staged(encoder_->StageRows(pixels, static_cast<size_t>(width_), count));
  }
  void RunJob(int job) override { encoder_->RunJob(job); }
  void EmitJobs() override {
    if (!encoder_->EmitJobs()) throw platform::FileError(path_, platform::LastError());
  }
  bool Commit() override { return encoder_->Finish(); }

 private:
  template <typename Pixel>
  void Write(const Pixel* pixels, int count) {
    if (!encoder_->WriteRows(pixels, static_cast<size_t>(width_), count)) {
      throw platform::FileError(path_, platform::LastError());
    }
  }
  int Staged(int jobs) const {
    if (jobs < 0) throw platform::FileError(path_, platform::LastError());
    return jobs;
  }

  std::unique_ptr<platform::RowEncoder> encoder_;
  std::string path_;
  int width_;
};

// Formats without a row encoder: the output is kept (never the inputs), top-down and opaque as
// the encoder takes it, and encoded whole.
class WholeOutputSink final : public OutputSink {
 public:
  WholeOutputSink(const MixRequest& request, std::string path)
      : request_(request), path_(std::move(path)) {}
  // False when the picture cannot be made.
  bool Make(int width, int height) {
    image_ = platform::ArgbImage::Create(width, height);
    return image_ != nullptr;
  }
  void WriteRows(int top, int count, const uint32_t* pixels) override {
    const int width = image_->Width();
    for (int r = 0; r < count; ++r) {
      const uint32_t* from = pixels + static_cast<size_t>(r) * width;
      uint32_t* to = image_->Row(top + r);
      for (int x = 0; x < width; ++x) to[x] = from[x] | 0xFF000000u;
    }
  }
  bool Commit() override {
    return platform::EncodeImageFile(*image_, path_, *request_.encoder, request_.encodeOptions);
  }

 private:
  const MixRequest& request_;
  std::string path_;
  std::unique_ptr<platform::ArgbImage> image_;
};

using mix_detail::ReasonOf;

// sink's Commit with a FileError's reason too in LastError(): false on either failure.
bool CommitSink(OutputSink& sink) {
  platform::SetLastError(std::string());
  try {
    return sink.Commit();
  } catch (const platform::FileError& e) {
    platform::SetLastError(ReasonOf(e));
    return false;
  }
}

// The frame sequence (FrameOptions): every frame's sink open at once, each written its band of
// the prefix results that the mix leaves in Row(); beside them the final output's sink, unless
// only the frames are asked for. A frame that fails takes every later one with it (their files
// go, and with them the room they took) and the earlier ones go on to their end, so a failure
// while writing frame k leaves frames 1 .. k-1 complete. The final output fails on its own.
class FramesSink final : public OutputSink {
 public:
  // deep: the frames take 16-bit rows (DeepRow), else 8-bit ones (Row).
  FramesSink(std::unique_ptr<OutputSink> final, std::vector<std::unique_ptr<OutputSink>> frames,
             std::vector<std::string> paths, int width, int bandRows, bool deep)
      : final_(std::move(final)),
        wantsFinal_(final_ != nullptr),
        frames_(std::move(frames)),
        paths_(std::move(paths)),
        width_(width),
        bandRows_(bandRows),
        firstFailed_(frames_.size()) {
    const size_t pixels = size_t{kFrameSlots} * frames_.size() * static_cast<size_t>(bandRows) *
                          static_cast<size_t>(width);
    if (deep) {
      deepBands_.reset(new uint64_t[pixels]);
    } else {
      bands_.reset(new uint32_t[pixels]);
    }
  }

  bool Deep() const { return deepBands_ != nullptr; }
  // Row r of frame k's band (k from 0), at 8 bits, or at 16 when Deep().
  uint32_t* Row(size_t k, int band, int r) { return bands_.get() + RowAt(k, band, r); }
  uint64_t* DeepRow(size_t k, int band, int r) { return deepBands_.get() + RowAt(k, band, r); }

  void WriteRows(int top, int count, const uint32_t* pixels) override {
    const int jobs = StageRows(top, count, pixels);
    for (int job = 0; job < jobs; ++job) RunJob(job);
    EmitJobs();
  }
  // The final output's jobs, then one for each frame still being written, which writes every
  // band staged since the last emit (at most kFrameSlots of them: the mix waits for the rest).
  int StageRows(int top, int count, const uint32_t* pixels) override {
    return Stage(top, count, [&] { return final_->StageRows(top, count, pixels); });
  }
  int StageDeepRows(int top, int count, const uint64_t* pixels) override {
    return Stage(top, count, [&] { return final_->StageDeepRows(top, count, pixels); });
  }
  void RunJob(int job) override {
    if (job < finalJobs_) {
      final_->RunJob(job);
      return;
    }
    const size_t k = static_cast<size_t>(job - finalJobs_);
    try {
      for (const Staged& band : staged_) {
        if (k >= firstFailed_.load()) return;
        const int b = band.top / bandRows_;
        if (Deep()) {
          frames_[k]->WriteDeepRows(band.top, band.count, DeepRow(k, b, 0));
        } else {
          frames_[k]->WriteRows(band.top, band.count, Row(k, b, 0));
        }
      }
    } catch (const platform::FileError& e) {
      Fail(k, ReasonOf(e));
    }
  }
  void EmitJobs() override {
    staged_.clear();
    finalJobs_ = 0;
    if (final_) {
      try {
        final_->EmitJobs();
      } catch (const platform::FileError& e) {
        DropFinal(ReasonOf(e));
      }
    }
    Release();
    if (firstFailed_ == 0 && !final_) {
      throw platform::FileError(wantsFinal_ ? finalPath_ : paths_.front(),
                                wantsFinal_ ? finalReason_ : reason_);
    }
  }
  // The frames in order, then the final output. False when any failed.
  bool Commit() override {
    for (size_t k = 0; k < firstFailed_; ++k) {
      if (!CommitSink(*frames_[k])) Fail(k, platform::LastError());
    }
    Release();
    if (final_) {
      if (!CommitSink(*final_)) DropFinal(platform::LastError());
    }
    return firstFailed_ == frames_.size() && !(wantsFinal_ && !final_);
  }

  void SetFinalPath(const std::string& path) { finalPath_ = path; }
  // The frames written, in order.
  std::vector<std::string> Written() const {
    return {paths_.begin(), paths_.begin() + static_cast<std::ptrdiff_t>(firstFailed_.load())};
  }
  // Why the run failed, one line: the failing frame, else the final output; empty when neither.
  std::string Failure() const {
    std::string line;
    const size_t k = firstFailed_;
    if (k < frames_.size()) {
      line = mix_detail::AboutOutput(paths_[k], reason_) + " (" +
             mix_detail::FrameName(k + 1, frames_.size()) +
             (k == 0 ? "; no frame is written)"
                     : "; frames 1 to " + std::to_string(k) + " are written)");
    }
    if (wantsFinal_ && !final_) {
      const std::string about = mix_detail::AboutOutput(finalPath_, finalReason_);
      line = line.empty() ? about : line + "; " + about;
    }
    return line;
  }

 private:
  size_t RowAt(size_t k, int band, int r) const {
    const size_t slot = static_cast<size_t>(band % kFrameSlots) * frames_.size() + k;
    return (slot * static_cast<size_t>(bandRows_) + static_cast<size_t>(r)) * width_;
  }
  // The final output's stage (stage()), with the band noted for the frames' jobs.
  template <typename StageFinal>
  int Stage(int top, int count, StageFinal stage) {
    staged_.push_back({top, count});
    if (final_) {
      try {
        finalJobs_ = stage();
      } catch (const platform::FileError& e) {
        DropFinal(ReasonOf(e));
      }
    }
    return finalJobs_ + static_cast<int>(firstFailed_.load());
  }
  void Fail(size_t k, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (k < firstFailed_) {
      firstFailed_ = k;
      reason_ = reason;
    }
  }
  void DropFinal(const std::string& reason) {
    finalReason_ = reason;
    final_.reset();
    finalJobs_ = 0;
  }
  // Lets go of the frames from the failing one on: their temporary files are gone with them.
  void Release() {
    for (size_t k = firstFailed_; k < frames_.size(); ++k) frames_[k].reset();
  }

  std::unique_ptr<OutputSink> final_;
  const bool wantsFinal_;
  std::string finalPath_;
  std::string finalReason_;
  std::vector<std::unique_ptr<OutputSink>> frames_;
  std::vector<std::string> paths_;
  const int width_;
  const int bandRows_;
  std::mutex mutex_;
  std::atomic<size_t> firstFailed_;
  std::string reason_;  // of the frame at firstFailed_
  std::unique_ptr<uint32_t[]> bands_;
  std::unique_ptr<uint64_t[]> deepBands_;
  struct Staged {
    int top;
    int count;
  };
  std::vector<Staged> staged_;  // since the last emit
  int finalJobs_ = 0;           // the final output's, since the last emit
};

std::mutex gTimesMutex;
mix_detail::StreamPipelineTimes gTimes;

// The depths of one streaming run: what it computes at, and what its output is written at.
struct RunDepth {
  bool computesDeep = false;  // every mode at 16 bits a sample (DeepMixRowKernel)
  bool outputsDeep = false;   // 16-bit rows to the sink; else each sample / 257, rounded down
};

// A 16-bit run's rows are mixed column by column in pieces of about this many bytes of all its
// inputs together: each 8-bit input's piece is widened (and the master dark taken off) into a
// buffer that stays in the core's cache for the mode to read.
constexpr size_t kDeepPieceBytes = size_t{256} << 10;
constexpr int kMinDeepPiecePixels = 64;
constexpr int kMaxDeepPiecePixels = 1024;

// Each sample v of count opaque 16-bit pixels as floor(v / 257) (NarrowPixel).
void NarrowRow(const uint64_t* from, uint32_t* to, size_t count) {
  for (size_t x = 0; x < count; ++x) to[x] = platform::NarrowPixel(from[x]) | 0xFF000000u;
}

// Asks for columns [x0, x0 + count) of row, at its own depth, to be brought into the cache.
void PrefetchPiece(const void* row, bool deep, int x0, int count) {
  const size_t bytes = deep ? 8 : 4;
  const char* first = static_cast<const char*>(row) + static_cast<size_t>(x0) * bytes;
  const size_t end = static_cast<size_t>(count) * bytes;
  for (size_t at = 0; at < end; at += kCacheLineBytes) __builtin_prefetch(first + at, 0, 3);
}

// One input's row at the current y, at its own depth; width 0 when it does not reach.
struct DepthRow {
  const void* row = nullptr;
  int width = 0;
  bool deep = false;
};

// Everything between the inputs' headers and the last row written, as one pipeline on the
// thread pool without a join per band: every core runs a loop that takes whatever work is ready.
// An input decodes its next band as soon as a slot of it is free (so decoders run up to slotCount -
// 1 bands ahead of the mixer); a band is mixed, in pieces, as soon as every input that reaches it
// has delivered it and its output slot is free; it is written as soon as it is mixed and the band
// before it is written. The calling thread alone draws the preview and reports progress, band by
// band in order, between its own pieces of work.
class Pipeline {
 public:
  // Without a sink the inputs are only read to their ends, to find every one that fails. With
  // darks (all of the output's size), their master dark is taken off every input's rows. With
  // a prefix mixer, the rows are its results after the last input (fading trails), and with
  // frames, also after each input, for its frame.
  // At 16 bits (depth.computesDeep), inputs arrive at their own depths and darks at 16; the
  // output rows are 16-bit with depth.outputsDeep, else narrowed to 8 as they are mixed.
  Pipeline(MixHost& host, bool progress, std::vector<Input>& inputs, std::vector<Input>& darks,
           const MixRule& rule, int width, int height, int bandRows, OutputSink* sink,
           platform::Surface* surface, const platform::Rect& rect,
           const mix_detail::PrefixMixer* prefix = nullptr, FramesSink* frames = nullptr,
           RunDepth depth = {})
      : host_(host),
        inputs_(inputs),
        darks_(darks),
        masterDark_(darks.size()),
        width_(width),
        height_(height),
        bandRows_(bandRows),
        bands_((height + bandRows - 1) / bandRows),
        sink_(sink),
        surface_(surface),
        progress_(progress && sink != nullptr),
        kernel_(rule, inputs.size()),
        prefix_(prefix),
        frames_(frames),
        depth_(depth) {
    if (depth_.computesDeep) {
      deepKernel_.emplace(rule, inputs.size());
      if (!darks.empty()) deepMasterDark_.emplace(darks.size());
      const size_t perPixel = inputs.size() * 8;
      deepPiece_ = static_cast<int>(
          std::clamp<size_t>(kDeepPieceBytes / perPixel / kCacheLinePixels * kCacheLinePixels,
                             kMinDeepPiecePixels, kMaxDeepPiecePixels));
    }
    for (const Input& in : inputs_) {
      if (!in.leftOut && (in.width != width || in.height != height)) allFullSize_ = false;
    }
    draining_ = sink == nullptr;
    if (surface_ != nullptr) {
      plotter_.emplace(width, height, rect);
      preview_.emplace(host, *surface_);
    }
    if (!draining_) {
      const size_t pixels = static_cast<size_t>(bandRows_) * kOutputSlots * width_;
      if (depth_.outputsDeep) {
        deepOutput_.reset(new uint64_t[pixels]);
      } else {
        output_.reset(new uint32_t[pixels]);
      }
    }
    // Darks are decoded as the inputs are: every band must have come from each before it is mixed.
    for (auto* group : {&inputs_, &darks_}) {
      for (Input& in : *group) {
        if (in.failed || in.leftOut) continue;
        in.bands = (in.height + bandRows_ - 1) / bandRows_;
        const size_t pixels = static_cast<size_t>(bandRows_) * in.slotCount * in.width;
        if (in.sampleBits == 16) {
          in.deepSlots.reset(new uint64_t[pixels]);
        } else {
          in.slots.reset(new uint32_t[pixels]);
        }
        inputBands_.push_back(in.bands);
        if (in.bands > 0) ready_.push_back(decoded_.size());
        decoded_.push_back(&in);
      }
    }
    std::sort(inputBands_.begin(), inputBands_.end());
    nextBand_.assign(decoded_.size(), 0);
    pieces_ =
        static_cast<int>(std::min<size_t>(static_cast<size_t>(bandRows_), platform::UsableCores()));
  }

  // Runs to the end. Rethrows the first exception of any work; an input that fails leaves its
  // reason in the input, and the rest are then only read to their ends.
  void Run() {
    caller_ = std::this_thread::get_id();
    platform::ParallelFor(platform::UsableCores(), [&](size_t) { Loop(); });
    {
      std::lock_guard<std::mutex> lock(gTimesMutex);
      gTimes = times_;
    }
    if (error_) std::rethrow_exception(error_);
  }

  bool InputFailed() const { return draining_ && sink_ != nullptr; }

 private:
  enum class Kind { None, Decode, Mix, Write, WriteJob, Emit, Preview, Progress };
  struct Work {
    Kind kind = Kind::None;
    size_t input = 0;
    int band = 0;
    int piece = 0;  // a mix piece, a write job, or the bands a write takes
  };
  // What the pipeline knows of one band on its way, in a ring of kOutputSlots (no band beyond
  // that ring's reach is decoded or mixed).
  struct BandState {
    size_t delivered = 0;  // inputs that decoded it
    int piecesIssued = 0;
    int piecesDone = 0;
    bool mixed = false;
  };

  int BandTop(int band) const { return band * bandRows_; }
  int BandRowCount(int band) const {
    return std::min(height_, BandTop(band) + bandRows_) - BandTop(band);
  }
  int PiecesOf(int band) const { return std::min(pieces_, BandRowCount(band)); }
  uint32_t* OutputBand(int band) {
    return output_.get() + static_cast<size_t>(band % kOutputSlots) * bandRows_ * width_;
  }
  uint64_t* DeepOutputBand(int band) {
    return deepOutput_.get() + static_cast<size_t>(band % kOutputSlots) * bandRows_ * width_;
  }
  uint32_t* InputBand(const Input& in, int band) const {
    return in.slots.get() + static_cast<size_t>(band % in.slotCount) * bandRows_ * in.width;
  }
  uint64_t* DeepInputBand(const Input& in, int band) const {
    return in.deepSlots.get() + static_cast<size_t>(band % in.slotCount) * bandRows_ * in.width;
  }
  BandState& State(int band) { return states_[static_cast<size_t>(band % kOutputSlots)]; }
  // Inputs that reach band (every band has at least one: the tallest input).
  size_t Covering(int band) const {
    return static_cast<size_t>(inputBands_.end() -
                               std::upper_bound(inputBands_.begin(), inputBands_.end(), band));
  }
  // Output slots are free again once the sink has taken their band and, with a preview, it is
  // drawn.
  int Released() const { return surface_ != nullptr ? std::min(staged_, previewed_) : staged_; }

  void Loop() {
    const bool caller = std::this_thread::get_id() == caller_;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      const Work work = Take(caller);
      if (work.kind == Kind::None) {
        if (Finished(caller)) break;
        const auto before = std::chrono::steady_clock::now();
        if (caller) {
          callerIdle_ = true;
          callerWake_.wait(lock);
          callerIdle_ = false;
        } else {
          ++idleOthers_;
          othersWake_.wait(lock);
          --idleOthers_;
        }
        waited += std::chrono::steady_clock::now() - before;
        continue;
      }
      ++running_;
      // More is ready than this loop takes: one sleeping loop more takes the next, and so on.
      if (idleOthers_ > 0 && HasWork(false)) {
        othersWake_.notify_one();
      } else if (callerIdle_ && HasWork(true)) {
        callerWake_.notify_one();
      }
      lock.unlock();
      bool inputFailed = false;
      std::exception_ptr failed;
      try {
        inputFailed = !Do(work);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      --running_;
      if (failed && !error_) error_ = failed;
      Done(work, inputFailed || failed != nullptr);
      Wake();
    }
    // The others may be waiting for this loop's last word.
    callerWake_.notify_all();
    othersWake_.notify_all();
    ++times_.loops;
    times_.loopSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times_.waitSeconds += std::chrono::duration<double>(waited).count();
  }

  bool Finished(bool caller) const {
    if (error_) return true;  // ParallelFor waits for the work still running
    if (draining_) return ready_.empty() && running_ == 0;
    if (written_ < bands_ || writing_) return false;
    if (!caller) return true;
    return (surface_ == nullptr || previewed_ == bands_) && (!progress_ || reported_ == bands_);
  }

  // Wakes a sleeping loop for what finished work made possible, or all of them at the end (one
  // at a time otherwise: a wake for every loop on every piece of work would cost more than
  // small pieces do). Under the lock.
  void Wake() {
    if (error_ || Finished(/*caller=*/false)) {
      callerWake_.notify_all();
      othersWake_.notify_all();
      return;
    }
    if (callerIdle_ && HasWork(true)) callerWake_.notify_one();
    if (idleOthers_ > 0 && HasWork(false)) othersWake_.notify_one();
  }

  bool MixReady() const {
    return nextMix_ < bands_ && nextMix_ < Released() + kOutputSlots &&
           (frames_ == nullptr || nextMix_ < written_ + kFrameSlots) &&
           states_[static_cast<size_t>(nextMix_ % kOutputSlots)].delivered == Covering(nextMix_);
  }

  // Whether Take(caller) would find work now. Under the lock.
  bool HasWork(bool caller) const {
    if (error_) return false;
    if (draining_) return !ready_.empty() && running_ <= decoding_;
    if (caller && ((surface_ != nullptr && previewed_ < mixedUpTo_ && !previewing_) ||
                   (progress_ && reported_ < written_))) {
      return true;
    }
    if (writing_ && staged_ > written_ &&
        (jobsIssued_ < jobs_ || (jobsDone_ == jobs_ && !emitting_))) {
      return true;
    }
    if (!writing_ && written_ < mixedUpTo_) return true;
    return MixReady() || !ready_.empty();
  }

  // The next piece of work, claimed; Kind::None when nothing can start now. Under the lock.
  Work Take(bool caller) {
    if (error_) return {};
    if (draining_) {
      // Nothing is mixed any more; a slot is reused once no piece that reads it still runs.
      if (ready_.empty() || running_ > decoding_) return {};
      const size_t i = ready_.front();
      ready_.pop_front();
      ++decoding_;
      return {Kind::Decode, i, nextBand_[i], 0};
    }
    if (caller) {
      if (surface_ != nullptr && previewed_ < mixedUpTo_ && !previewing_) {
        previewing_ = true;
        return {Kind::Preview, 0, previewed_, 0};
      }
      if (progress_ && reported_ < written_) return {Kind::Progress, 0, reported_, 0};
    }
    // A band's write: the sink takes its rows, its jobs run (on any loop), then it emits.
    if (writing_ && staged_ > written_) {
      if (jobsIssued_ < jobs_) return {Kind::WriteJob, 0, written_, jobsIssued_++};
      if (jobsDone_ == jobs_ && !emitting_) {
        emitting_ = true;
        return {Kind::Emit, 0, written_, 0};
      }
    }
    // Every band mixed by now goes to the sink at once: a writer that fell behind catches up
    // with more jobs to share.
    if (!writing_ && written_ < mixedUpTo_) {
      writing_ = true;
      return {Kind::Write, 0, written_, mixedUpTo_ - written_};
    }
    if (MixReady()) {
      BandState& state = State(nextMix_);
      const Work work{Kind::Mix, 0, nextMix_, state.piecesIssued};
      if (++state.piecesIssued == PiecesOf(nextMix_)) ++nextMix_;
      return work;
    }
    if (!ready_.empty()) {
      const size_t i = ready_.front();
      ready_.pop_front();
      ++decoding_;
      return {Kind::Decode, i, nextBand_[i], 0};
    }
    return {};
  }

  // Runs the work, unlocked. False when an input failed.
  bool Do(const Work& work) {
    switch (work.kind) {
      case Kind::Decode: {
        Input& in = *decoded_[work.input];
        const int top = BandTop(work.band);
        const int rows = std::min(in.height, top + bandRows_) - top;
        platform::SetLastError(std::string());
        const size_t stride = static_cast<size_t>(in.width);
        if (!(in.sampleBits == 16 ? in.decoder->ReadRows(DeepInputBand(in, work.band), stride, rows)
                                  : in.decoder->ReadRows(InputBand(in, work.band), stride, rows))) {
          in.reason = platform::LastError();
          in.failed = true;
          return false;
        }
        return true;
      }
      case Kind::Mix:
        MixPiece(work.band, work.piece);
        return true;
      case Kind::Write:
        // Each stage tells the jobs waiting since the last emit: the last one tells them all.
        for (int band = work.band; band < work.band + work.piece; ++band) {
          stagedJobs_ =
              depth_.outputsDeep
                  ? sink_->StageDeepRows(BandTop(band), BandRowCount(band), DeepOutputBand(band))
                  : sink_->StageRows(BandTop(band), BandRowCount(band), OutputBand(band));
        }
        return true;
      case Kind::WriteJob:
        sink_->RunJob(work.piece);
        return true;
      case Kind::Emit:
        sink_->EmitJobs();
        return true;
      case Kind::Preview:
        DrawPreview(work.band);
        return true;
      case Kind::Progress:
        host_.Progress(MixStage::kMixing, std::min(height_, (work.band + 1) * bandRows_), height_);
        return true;
      case Kind::None:
        break;
    }
    return true;
  }

  // What finished work makes possible. Under the lock.
  void Done(const Work& work, bool failed) {
    switch (work.kind) {
      case Kind::Decode: {
        --decoding_;
        const size_t i = work.input;
        if (failed) {
          draining_ = true;
          // Every input still to be read is read to its end, the blocked ones too.
          for (size_t b : blocked_) ready_.push_back(b);
          blocked_.clear();
          break;
        }
        const int next = ++nextBand_[i];
        if (!draining_) ++State(work.band).delivered;
        if (next >= decoded_[i]->bands) break;
        if (draining_ || next < mixedUpTo_ + decoded_[i]->slotCount) {
          ready_.push_back(i);
        } else {
          blocked_.push_back(i);
        }
        break;
      }
      case Kind::Mix: {
        BandState& state = State(work.band);
        if (++state.piecesDone == PiecesOf(work.band)) state.mixed = true;
        bool advanced = false;
        while (mixedUpTo_ < bands_ && State(mixedUpTo_).mixed) {
          BandState& done = State(mixedUpTo_);
          done.mixed = false;
          done.delivered = 0;
          ++mixedUpTo_;
          advanced = true;
        }
        if (advanced) {
          // Input slots of the mixed bands are free: the inputs waiting for one go on.
          auto still = std::partition(blocked_.begin(), blocked_.end(), [&](size_t b) {
            return nextBand_[b] >= mixedUpTo_ + decoded_[b]->slotCount;
          });
          for (auto it = still; it != blocked_.end(); ++it) ready_.push_back(*it);
          blocked_.erase(still, blocked_.end());
        }
        break;
      }
      case Kind::Write:
        if (failed) break;
        {
          const int before = Released();
          staged_ += work.piece;
          ReleaseFrom(before);
        }
        jobs_ = stagedJobs_;
        jobsIssued_ = jobsDone_ = 0;
        if (jobs_ == 0) {
          written_ = staged_;
          writing_ = false;
        }
        break;
      case Kind::WriteJob:
        ++jobsDone_;
        break;
      case Kind::Emit:
        emitting_ = false;
        if (failed) break;
        written_ = staged_;
        writing_ = false;
        break;
      case Kind::Preview:
        previewing_ = false;
        if (!failed) {
          const int before = Released();
          ++previewed_;
          ReleaseFrom(before);
        }
        break;
      case Kind::Progress:
        ++reported_;
        break;
      case Kind::None:
        break;
    }
  }

  // Output slots from band before up to Released() may take new bands.
  void ReleaseFrom(int before) {
    for (int b = before; b < Released(); ++b) {
      State(b).piecesIssued = 0;
      State(b).piecesDone = 0;
    }
  }

  void MixPiece(int band, int piece) {
    if (depth_.computesDeep) return MixDeepPiece(band, piece);
    const int top = BandTop(band);
    const int rows = BandRowCount(band);
    const int pieces = PiecesOf(band);
    std::vector<mix_detail::RowSource> sources(inputs_.size() + 1);
    std::vector<const uint32_t*> scratch(inputs_.size() + 1);
    std::vector<const uint32_t*> darkRows(darks_.size());
    std::vector<const uint32_t*> lightRows(inputs_.size());
    std::vector<uint32_t> masterDark(darks_.empty() ? 0 : static_cast<size_t>(width_));
    std::vector<uint32_t> lessDark(darks_.empty() ? 0 : inputs_.size() * kDarkPiecePixels);
    uint32_t* out = OutputBand(band);
    std::optional<mix_detail::PrefixRow> prefix;
    std::vector<uint32_t> lessDarkRow;
    if (prefix_ != nullptr) {
      prefix.emplace(*prefix_, width_);
      if (!darks_.empty()) lessDarkRow.resize(static_cast<size_t>(width_));
    }
    // Fading trails without frames, of inputs of one size: across all inputs a span at a time.
    const bool fadeSpans = prefix_ != nullptr && frames_ == nullptr && darks_.empty() &&
                           prefix_->Rule().fadeWeight != 0 && allFullSize_;
    for (int r = rows * piece / pieces; r < rows * (piece + 1) / pieces; ++r) {
      const int y = top + r;
      size_t n = 0;
      size_t frame = 0;
      uint32_t* outRow = out + static_cast<size_t>(r) * width_;
      if (fadeSpans) {
        for (Input& in : inputs_) {
          if (!in.leftOut) lightRows[n++] = InputBand(in, band) + static_cast<size_t>(r) * width_;
        }
        mix_detail::FadeSpan()(lightRows.data(), n, outRow, 0, width_, prefix_->Rule().fadeWeight,
                               prefix_->Rule().mode == kLightenMix);
        continue;
      }
      if (prefix) prefix->Reset();
      if (!darks_.empty()) {
        for (size_t d = 0; d < darks_.size(); ++d) {
          darkRows[d] = InputBand(darks_[d], band) + static_cast<size_t>(r) * width_;
        }
        masterDark_.Row(darkRows.data(), masterDark.data(), width_);
      }
      for (Input& in : inputs_) {
        if (in.leftOut) continue;
        if (y < in.height) {
          lightRows[n] = InputBand(in, band) + static_cast<size_t>(r) * in.width;
          sources[n].row = lightRows[n];
          sources[n].width = in.width;
          if (prefix && darks_.empty()) {
            prefix->Add(lightRows[n], in.width);
          } else if (prefix) {
            // Darks have the inputs' (and the output's) size.
            SubtractDarkRow(lightRows[n], masterDark.data(), lessDarkRow.data(), in.width);
            prefix->Add(lessDarkRow.data(), in.width);
          }
          ++n;
        } else if (prefix) {
          prefix->Skip();
        }
        if (frames_ != nullptr) prefix->Emit(frames_->Row(frame++, band, r));
      }
      if (prefix) {
        prefix->Emit(outRow);
        continue;
      }
      if (darks_.empty()) {
        kernel_.MixRow(sources.data(), n, scratch.data(), outRow, width_);
        continue;
      }
      MixLessDark(lightRows.data(), n, sources.data(), scratch.data(), masterDark.data(),
                  lessDark.data(), outRow);
    }
  }

  // One output row from rows that all have the darks' (and the output's) width, less the master
  // dark. Column by column in pieces, through lessDark (room for n pieces): what is taken off
  // stays in the core's cache for the mode to read, and the bands are only read.
  void MixLessDark(const uint32_t* const* rows, size_t n, mix_detail::RowSource* sources,
                   const uint32_t** scratch, const uint32_t* masterDark, uint32_t* lessDark,
                   uint32_t* out) const {
    for (int x0 = 0; x0 < width_; x0 += kDarkPiecePixels) {
      const int count = std::min(kDarkPiecePixels, width_ - x0);
      for (size_t i = 0; i < n; ++i) {
        uint32_t* piece = lessDark + i * kDarkPiecePixels;
        // The next piece of this row, asked for now: short runs of hundreds of rows are more
        // than the processor's own prefetching follows.
        const int next = std::min(kDarkPiecePixels, width_ - x0 - count);
        for (int p = 0; p < next; p += kCacheLinePixels) {
          __builtin_prefetch(rows[i] + x0 + count + p, 0, 3);
        }
        SubtractDarkRow(rows[i] + x0, masterDark + x0, piece, count);
        sources[i] = {piece, count};
      }
      kernel_.MixRow(sources, n, scratch, out + x0, count);
    }
  }

  // A piece of a band at 16 bits: each row mixed by MixDeepRow into the output band, or, for an
  // 8-bit output, into a row of its own, then narrowed.
  void MixDeepPiece(int band, int piece) {
    const int rows = BandRowCount(band);
    const int pieces = PiecesOf(band);
    // Kept per thread: several pieces of every band run on each.
    thread_local DeepScratch scratch;
    scratch.rows.resize(inputs_.size());
    scratch.sources.resize(inputs_.size());
    scratch.pointers.resize(inputs_.size() + 1);
    scratch.widened.resize(inputs_.size() * static_cast<size_t>(deepPiece_));
    scratch.darkRows.resize(darks_.size());
    scratch.master.resize(darks_.empty() ? 0 : static_cast<size_t>(width_));
    if (!depth_.outputsDeep) scratch.row.resize(static_cast<size_t>(width_));
    // With frames, the results after each input (DeepPrefixRow) through whole rows.
    std::optional<mix_detail::DeepPrefixRow> prefix;
    if (frames_ != nullptr) {
      prefix.emplace(*prefix_, width_);
      scratch.whole.resize(static_cast<size_t>(width_));
      if (!frames_->Deep()) scratch.frameRow.resize(static_cast<size_t>(width_));
    }
    scratch.prefix = prefix ? &*prefix : nullptr;
    for (int r = rows * piece / pieces; r < rows * (piece + 1) / pieces; ++r) {
      const size_t at = static_cast<size_t>(r) * width_;
      if (depth_.outputsDeep) {
        MixDeepRow(band, r, scratch, DeepOutputBand(band) + at);
        continue;
      }
      MixDeepRow(band, r, scratch, scratch.row.data());
      NarrowRow(scratch.row.data(), OutputBand(band) + at, static_cast<size_t>(width_));
    }
  }

  struct DeepScratch {
    std::vector<DepthRow> rows;
    std::vector<mix_detail::DeepRowSource> sources;
    std::vector<const uint64_t*> pointers;
    std::vector<uint64_t> widened;  // a piece of each input
    std::vector<const uint64_t*> darkRows;
    std::vector<uint64_t> master;  // the master dark's row
    std::vector<uint64_t> row;     // the 16-bit row of an 8-bit output
    mix_detail::DeepPrefixRow* prefix = nullptr;
    std::vector<uint64_t> whole;     // an input's whole row at 16 bits
    std::vector<uint64_t> frameRow;  // a result of 8-bit frames, before it is narrowed
    std::vector<mix_detail::RowSource> narrowSources;  // 8-bit rows the kernel takes as they are
    std::vector<const uint32_t*> narrowPointers;
  };

  // Row r of band at 16 bits into out[0, width_): the mode (or the fading trail) of every input
  // that takes part, less the master dark. Rows that need nothing done to them before the mode
  // are mixed whole; others in pieces of deepPiece_ columns.
  void MixDeepRow(int band, int r, DeepScratch& s, uint64_t* out) const {
    const int y = BandTop(band) + r;
    const bool dark = deepMasterDark_.has_value();
    if (dark) {
      for (size_t d = 0; d < darks_.size(); ++d) {
        s.darkRows[d] = DeepInputBand(darks_[d], band) + static_cast<size_t>(r) * width_;
      }
      deepMasterDark_->Row(s.darkRows.data(), s.master.data(), width_);
    }
    const bool fade = prefix_ != nullptr;
    size_t n = 0;
    bool allDeep = true;
    bool anyDeep = false;
    for (const Input& in : inputs_) {
      if (in.leftOut) continue;
      DepthRow row;
      if (y < in.height) {
        const size_t at = static_cast<size_t>(r) * in.width;
        row.deep = in.sampleBits == 16;
        row.row = row.deep ? static_cast<const void*>(DeepInputBand(in, band) + at)
                           : static_cast<const void*>(InputBand(in, band) + at);
        row.width = in.width;
        allDeep = allDeep && row.deep;
        anyDeep = anyDeep || row.deep;
      } else if (!fade) {
        continue;  // a trail fades where an input does not reach; a mode leaves it out
      }
      s.rows[n++] = row;
    }
    if (frames_ != nullptr) return MixDeepFramesRow(band, r, n, dark, s, out);
    if (!fade && !dark && allDeep) {
      for (size_t i = 0; i < n; ++i) {
        s.sources[i] = {static_cast<const uint64_t*>(s.rows[i].row), s.rows[i].width};
      }
      deepKernel_->MixRow(s.sources.data(), n, s.pointers.data(), out, width_);
      return;
    }
    // 8-bit rows alone: the mean widens them as it loads them, in pieces as below.
    if (!fade && !dark && !anyDeep && deepKernel_->MixesNarrowRows()) {
      s.narrowSources.resize(n);
      s.narrowPointers.resize(n + 1);
      for (int x0 = 0; x0 < width_; x0 += deepPiece_) {
        const int count = std::min(deepPiece_, width_ - x0);
        for (size_t i = 0; i < n; ++i) {
          const auto* row = static_cast<const uint32_t*>(s.rows[i].row);
          const int next = std::clamp(s.rows[i].width - x0 - count, 0, deepPiece_);
          if (next > 0) PrefetchPiece(row, false, x0 + count, next);
          s.narrowSources[i] = {row + x0, std::clamp(s.rows[i].width - x0, 0, count)};
        }
        deepKernel_->MixNarrowRow(s.narrowSources.data(), n, s.narrowPointers.data(), out + x0,
                                  count);
      }
      return;
    }
    const uint32_t weight = fade ? prefix_->Rule().fadeWeight : 0;
    const bool lighten = fade && prefix_->Rule().mode == kLightenMix;
    for (int x0 = 0; x0 < width_; x0 += deepPiece_) {
      const int count = std::min(deepPiece_, width_ - x0);
      if (fade) std::fill_n(out + x0, count, 0);
      size_t k = 0;
      for (size_t i = 0; i < n; ++i) {
        const int reach = std::clamp(s.rows[i].width - x0, 0, count);
        const uint64_t* piece = nullptr;
        // The next piece of this row, asked for now, as MixLessDark does.
        const int next = std::clamp(s.rows[i].width - x0 - count, 0, deepPiece_);
        if (next > 0) PrefetchPiece(s.rows[i].row, s.rows[i].deep, x0 + count, next);
        if (reach > 0) {
          piece = DeepPiece(s.rows[i], x0, reach, dark ? s.master.data() + x0 : nullptr,
                            s.widened.data() + i * static_cast<size_t>(deepPiece_));
        }
        if (fade) {
          mix_detail::FadeDeepAdd(out + x0, count, piece, reach, weight, lighten);
        } else if (reach > 0) {
          s.sources[k++] = {piece, reach};
        }
      }
      if (!fade) deepKernel_->MixRow(s.sources.data(), k, s.pointers.data(), out + x0, count);
    }
    if (fade) {
      for (int x = 0; x < width_; ++x) out[x] |= mix_detail::kDeepOpaque;
    }
  }

  // The rows s.rows[0, n) of every input that takes part (width 0 where one does not reach),
  // added in order to s.prefix, whose result after each input is its frame's row and after the
  // last the output row.
  void MixDeepFramesRow(int band, int r, size_t n, bool dark, DeepScratch& s, uint64_t* out) const {
    mix_detail::DeepPrefixRow& prefix = *s.prefix;
    prefix.Reset();
    for (size_t i = 0; i < n; ++i) {
      const DepthRow& row = s.rows[i];
      if (row.width > 0) {
        prefix.Add(DeepPiece(row, 0, row.width, dark ? s.master.data() : nullptr, s.whole.data()),
                   row.width);
      } else {
        prefix.Skip();
      }
      if (frames_->Deep()) {
        prefix.Emit(frames_->DeepRow(i, band, r));
        continue;
      }
      prefix.Emit(s.frameRow.data());
      NarrowRow(s.frameRow.data(), frames_->Row(i, band, r), static_cast<size_t>(width_));
    }
    prefix.Emit(out);
  }

  // Columns [x0, x0 + count) of row at 16 bits, less masterDark when there is one: the row
  // itself where nothing is to be done, else buffer.
  static const uint64_t* DeepPiece(const DepthRow& row, int x0, int count,
                                   const uint64_t* masterDark, uint64_t* buffer) {
    if (row.deep) {
      const uint64_t* from = static_cast<const uint64_t*>(row.row) + x0;
      if (masterDark == nullptr) return from;
      SubtractDeepDarkRow(from, masterDark, buffer, count);
      return buffer;
    }
    const uint32_t* from = static_cast<const uint32_t*>(row.row) + x0;
    platform::WidenRow(from, buffer, static_cast<size_t>(count));
    if (masterDark != nullptr) SubtractDeepDarkRow(buffer, masterDark, buffer, count);
    return buffer;
  }

  // The points RunMix's preview draws for these rows.
  void DrawPreview(int band) {
    const int top = BandTop(band);
    const int end = top + BandRowCount(band);
    std::vector<uint32_t> narrow;
    const uint32_t* rows = nullptr;
    if (depth_.outputsDeep) {
      const size_t pixels = static_cast<size_t>(end - top) * width_;
      narrow.resize(pixels);
      NarrowRow(DeepOutputBand(band), narrow.data(), pixels);
      rows = narrow.data();
    } else {
      rows = OutputBand(band);
    }
    const std::vector<uint32_t> colours = plotter_->Gather(top, end, rows, width_);
    preview_->RowsDrawn(end, plotter_->Draw(top, end, colours, *preview_));
  }

  MixHost& host_;
  std::vector<Input>& inputs_;
  std::vector<Input>& darks_;
  const MasterDark masterDark_;
  const int width_;
  const int height_;
  const int bandRows_;
  const int bands_;
  OutputSink* sink_;
  platform::Surface* surface_;
  const bool progress_;
  const MixRowKernel kernel_;
  const mix_detail::PrefixMixer* prefix_;
  FramesSink* frames_;
  const RunDepth depth_;
  std::optional<DeepMixRowKernel> deepKernel_;
  std::optional<DeepMasterDark> deepMasterDark_;
  int deepPiece_ = kMaxDeepPiecePixels;
  bool allFullSize_ = true;  // every input that takes part is of the output's size
  int pieces_ = 1;
  std::optional<mix_detail::PreviewPlotter> plotter_;
  std::optional<mix_detail::SurfacePreview> preview_;
  std::unique_ptr<uint32_t[]> output_;
  std::unique_ptr<uint64_t[]> deepOutput_;
  std::vector<Input*> decoded_;  // the open inputs and darks, in order
  std::vector<int> inputBands_;  // their band counts, sorted
  std::thread::id caller_;

  // The schedule, under mutex_.
  std::mutex mutex_;
  std::condition_variable callerWake_;
  std::condition_variable othersWake_;
  bool callerIdle_ = false;
  int idleOthers_ = 0;
  bool draining_ = false;
  std::deque<size_t> ready_;     // decoded_ whose next band may be decoded now
  std::vector<size_t> blocked_;  // decoded_ whose next band waits for a free slot
  std::vector<int> nextBand_;    // each of decoded_'s next band to decode
  BandState states_[kOutputSlots];
  int mixedUpTo_ = 0;  // bands 0 .. mixedUpTo_ - 1 are mixed
  int nextMix_ = 0;    // the band whose pieces are being handed out
  int staged_ = 0;     // bands the sink has taken
  int written_ = 0;    // bands it has written
  int jobs_ = 0;       // the jobs of the band being written
  int jobsIssued_ = 0;
  int jobsDone_ = 0;
  int stagedJobs_ = 0;  // what the last stage's StageRows told (set by the loop that ran it)
  bool emitting_ = false;
  int previewed_ = 0;
  int reported_ = 0;
  bool writing_ = false;
  bool previewing_ = false;
  int running_ = 0;
  int decoding_ = 0;
  std::exception_ptr error_;
  mix_detail::StreamPipelineTimes times_;
};

// The band height: the slots of every input and kOutputSlots of the output within kBandBudget,
// and no band of the widest picture above kBandBytes. Sized by bytes, so a tall, narrow picture
// makes a few tall bands rather than hundreds of thousands of short ones. With nothing opened
// (width 0) there are no buffers to bound.
// Each input's rows count at their own depth, and the output's at outputBytes a pixel.
size_t BandRowsFor(const std::vector<Input>& inputs, const std::vector<Input>& darks, int width,
                   size_t frames, size_t outputBytes, int deepSlots) {
  size_t perRow = size_t{kOutputSlots} * static_cast<size_t>(width) * outputBytes;
  size_t widestRow = static_cast<size_t>(width) * outputBytes;
  for (const auto* group : {&inputs, &darks}) {
    for (const Input& in : *group) {
      const size_t row = static_cast<size_t>(in.width) * in.PixelBytes();
      perRow += static_cast<size_t>(in.sampleBits == 16 ? deepSlots : kSlots) * row;
      widestRow = std::max(widestRow, row);
    }
  }
  if (perRow == 0) return 1;
  size_t rows = std::min(kBandBudget / perRow, kBandBytes / widestRow);
  // The frames' bands have a budget of their own, so that they do not make the bands of the
  // inputs shorter (and their tasks many more).
  const size_t framesPerRow = frames * kFrameSlots * static_cast<size_t>(width) * 4;
  if (framesPerRow > 0) rows = std::min(rows, kFrameBandBudget / framesPerRow);
  return std::clamp<size_t>(rows, 1, kMaxBandRows);
}

// Also sets every input's slotCount: kSlots, or for 16-bit ones, when their bands would reach
// less than kDeepAheadRows ahead, shorter bands with more slots, if the budget holds them.
int ChooseBandRows(std::vector<Input>& inputs, std::vector<Input>& darks, int width,
                   size_t frames = 0, size_t outputBytes = 4) {
  size_t rows = BandRowsFor(inputs, darks, width, frames, outputBytes, kSlots);
  int deepSlots = kSlots;
  bool anyDeep = false;
  for (const auto* group : {&inputs, &darks}) {
    for (const Input& in : *group) anyDeep = anyDeep || in.sampleBits == 16;
  }
  // No input runs ahead beyond the ring of band states (kOutputSlots bands from the mix), so the
  // bands are at least this tall.
  constexpr size_t kMostAhead = kOutputSlots - 1;
  constexpr size_t kShortest = (kDeepAheadRows + kMostAhead - 1) / kMostAhead;
  if (anyDeep && rows * (kSlots - 1) < kDeepAheadRows && rows >= kShortest) {
    const size_t shorter = kShortest;
    const int slots = 1 + static_cast<int>((kDeepAheadRows + shorter - 1) / shorter);
    static_assert(1 + (kDeepAheadRows + kShortest - 1) / kShortest <= kOutputSlots);
    if (BandRowsFor(inputs, darks, width, frames, outputBytes, slots) >= shorter) {
      rows = shorter;
      deepSlots = slots;
    }
  }
  for (auto* group : {&inputs, &darks}) {
    for (Input& in : *group) in.slotCount = in.sampleBits == 16 ? deepSlots : kSlots;
  }
  return static_cast<int>(rows);
}

// Opens every input and dark that the first look kept, all of them even after a failure.
void OpenInputs(MixHost& host, bool progress, std::vector<Input>& inputs,
                std::vector<Input>& darks) {
  std::vector<Input*> opened;
  for (auto* group : {&inputs, &darks}) {
    for (Input& in : *group) {
      if (!in.leftOut) opened.push_back(&in);
    }
  }
  const size_t n = opened.size();
  auto open = [&](size_t i) { mix_detail::OpenInputRows(*opened[i], opened[i]->sampleBits); };
  if (progress) host.Progress(MixStage::kLoading, 0, static_cast<int>(n));
  mix_detail::ForEachReporting(host, progress, MixStage::kLoading, n, open);
}

std::vector<MixInputResult> Results(const std::vector<Input>& inputs) {
  std::vector<MixInputResult> results;
  results.reserve(inputs.size());
  for (const Input& in : inputs) results.push_back({in.path, !in.failed, in.reason});
  return results;
}

void SetResults(const std::vector<Input>& inputs, const std::vector<Input>& darks,
                MixOutcome& outcome) {
  outcome.inputs = Results(inputs);
  outcome.darks = Results(darks);
}

// The first look, when one is asked for: marks the frames it leaves out. False when the run
// cannot go on; outcome then says why.
bool LookFirst(MixHost& host, bool progress, const CalibrationOptions& calibration,
               std::vector<Input>& inputs, MixOutcome& outcome) {
  std::vector<std::string> paths;
  for (const Input& in : inputs) paths.push_back(in.path);
  std::vector<bool> leftOut;
  if (!ApplyFirstLook(host, progress, calibration, paths, leftOut, outcome)) return false;
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].leftOut = leftOut[i];
  return true;
}

// Darks must have the size of the inputs: those whose headers told no size are checked here,
// once opened. False with the line in outcome.
bool DarkSizesAgree(const std::vector<Input>& inputs, const std::vector<Input>& darks,
                    MixOutcome& outcome) {
  if (darks.empty()) return true;
  const int width = darks.front().width;
  const int height = darks.front().height;
  for (const auto* group : {&darks, &inputs}) {
    for (const Input& in : *group) {
      if (in.leftOut || (in.width == width && in.height == height)) continue;
      outcome.detail = DarkSizeLine(width, height, in.path, in.width, in.height);
      return false;
    }
  }
  return true;
}

// True when the request's format is encoded as the rows come.
bool EncodesAsRowsCome(const MixRequest& request) {
  return request.encoder == nullptr || platform::EncodesRows(*request.encoder);
}

// Null with the reason in LastError(); throws platform::FileError when the disk has no room.
// sampleBits 16: a PNG or TIFF row encoder of 16-bit samples.
std::unique_ptr<OutputSink> OpenSink(const MixRequest& request, const std::string& target,
                                     int width, int height, int sampleBits) {
  platform::SetLastError(std::string());
  if (request.encoder == nullptr) {
    std::unique_ptr<Bmp24BandWriter> writer = Bmp24BandWriter::Open(target, width, height);
    if (!writer) return nullptr;
    return std::make_unique<BmpSink>(std::move(writer));
  }
  if (EncodesAsRowsCome(request)) {
    platform::EncodeOptions options = request.encodeOptions;
    options.sampleBits = sampleBits;
    std::unique_ptr<platform::RowEncoder> rows =
        platform::OpenRowEncoder(target, *request.encoder, width, height, options);
    if (!rows) return nullptr;
    return std::make_unique<RowEncoderSink>(std::move(rows), target, width);
  }
  auto sink = std::make_unique<WholeOutputSink>(request, target);
  if (!sink->Make(width, height)) {
    platform::SetLastError("cannot make a " + std::to_string(width) + " x " +
                           std::to_string(height) + " image");
    return nullptr;
  }
  return sink;
}

// Everything after the two-file check, at 16 bits when deep. True when the file was written.
// probedDarks: the darks' headers as RunStreamMix read them, unless 8 bits were asked for
// (depth < 0), when it reads none.
bool StreamAndWrite(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files,
                    const std::vector<MixFile>& probedDarks, bool deep, bool& surfaceOpen,
                    MixOutcome& outcome) {
  RunDepth depth;
  depth.computesDeep = deep;
  depth.outputsDeep = deep && mix_detail::OutputDepth(request, files, probedDarks) == 16;
  const bool deepFrames = deep && mix_detail::FramesDepth(request, files, probedDarks) == 16;
  if (depth.outputsDeep && !mix_detail::TakesDeepOutput(request)) {
    outcome.detail = "16-bit output is written as PNG or TIFF only";
    return false;
  }
  const CalibrationOptions& calibration = request.calibration;
  const bool progress = request.progress;
  const bool framed = !request.frames.folder.empty();
  // Every frame's file is open at once too.
  const size_t n = files.size() * (framed ? 2 : 1) + calibration.darks.size();
  if (!mix_detail::FitsOpenFileLimit(n, outcome.detail)) return false;

  // The darks' headers, read once as the inputs' were: for their sizes and their memory.
  std::vector<MixFile> probedHere;
  if (request.depth < 0) probedHere = ProbeMixFiles(calibration.darks);
  const std::vector<MixFile>& darkFiles = request.depth < 0 ? probedHere : probedDarks;
  const MixHolding holding =
      EncodesAsRowsCome(request) ? MixHolding::kRows : MixHolding::kRowsAndOutput;
  if (!CheckMixBeforeDecoding(request, files, holding, outcome, darkFiles)) return false;
  if (framed && !mix_detail::PrepareFrameFolder(request, files, outcome)) return false;

  std::vector<Input> inputs(files.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].path = files[i].path;
    if (deep && mix_detail::ReadsDeep(files[i])) inputs[i].sampleBits = 16;
  }
  std::vector<Input> darks(darkFiles.size());
  for (size_t i = 0; i < darks.size(); ++i) {
    darks[i].path = darkFiles[i].path;
    // A master dark is made at the run's depth, from its darks' rows.
    if (deep) darks[i].sampleBits = 16;
  }
  outcome.detail = DarkSizeMismatch(darkFiles, files);
  if (!outcome.detail.empty()) return false;
  if (!LookFirst(host, progress, calibration, inputs, outcome)) return false;

  OpenInputs(host, progress, inputs, darks);
  int width = 0;
  int height = 0;
  bool failed = false;
  for (const auto* group : {&inputs, &darks}) {
    for (const Input& in : *group) {
      failed = failed || in.failed;
      if (group == &inputs) {
        width = std::max(width, in.width);
        height = std::max(height, in.height);
      }
    }
  }
  if (failed) {
    // Every file is read to its end, as the mix run loads every one, so all reasons are known.
    Pipeline(host, false, inputs, darks, MixRule{}, width, height,
             ChooseBandRows(inputs, darks, width), nullptr, nullptr, {}, nullptr, nullptr, depth)
        .Run();
    SetResults(inputs, darks, outcome);
    return false;
  }
  SetResults(inputs, darks, outcome);
  if (!DarkSizesAgree(inputs, darks, outcome)) return false;
  if (width <= 0 || height <= 0) {
    outcome.detail = "the images have no pixels";
    return false;
  }

  const std::string target = MixOutputPath(request, files);
  size_t frameCount = 0;
  for (const Input& in : inputs) frameCount += framed && !in.leftOut ? 1 : 0;
  const int bandRows = ChooseBandRows(inputs, darks, width, frameCount * (deepFrames ? 2 : 1),
                                      depth.outputsDeep ? 8 : 4);
  std::unique_ptr<OutputSink> sink;
  FramesSink* frames = nullptr;
  // The frames' sinks are opened as the final output's is, in their own format.
  MixRequest frameRequest = request;
  frameRequest.encoder = request.frames.encoder;
  frameRequest.encodeOptions = request.frames.encodeOptions;
  std::string opening = target;
  try {
    if (!framed || !request.frames.only) {
      sink = OpenSink(request, target, width, height, depth.outputsDeep ? 16 : 8);
    }
    if (framed && (sink || request.frames.only)) {
      std::vector<std::string> paths = mix_detail::FramePaths(request, files, frameCount);
      std::vector<std::unique_ptr<OutputSink>> sinks;
      for (const std::string& path : paths) {
        opening = path;
        sinks.push_back(OpenSink(frameRequest, path, width, height, deepFrames ? 16 : 8));
        if (!sinks.back()) break;
      }
      if (sinks.back()) {
        auto all = std::make_unique<FramesSink>(std::move(sink), std::move(sinks), std::move(paths),
                                                width, bandRows, deepFrames);
        all->SetFinalPath(target);
        frames = all.get();
        sink = std::move(all);
      } else {
        sink.reset();
      }
    }
  } catch (const platform::FileError& e) {
    outcome.detail = mix_detail::AboutOutput(opening, ReasonOf(e));
    return false;
  }
  if (!sink) {
    outcome.detail = mix_detail::AboutOutput(opening, platform::LastError());
    return false;
  }
  std::optional<mix_detail::PrefixMixer> prefix;
  if (framed || request.fadeWeight != 0) {
    prefix.emplace(PrefixRule{request.mode, request.fadeWeight}, inputs.size());
  }

  platform::Surface* surface = host.ClientSurface();
  surfaceOpen = true;
  const platform::Rect rect = host.ClientRect();
  if (progress) host.Progress(MixStage::kMixing, 0, height);

  Pipeline pipeline(host, progress, inputs, darks, RuleOf(request), width, height, bandRows,
                    sink.get(), surface, rect, prefix ? &*prefix : nullptr, frames, depth);
  try {
    pipeline.Run();
  } catch (const platform::FileError& e) {
    outcome.detail =
        frames != nullptr ? frames->Failure() : mix_detail::AboutOutput(target, ReasonOf(e));
    return false;
  }
  SetResults(inputs, darks, outcome);
  if (pipeline.InputFailed()) return false;

  if (progress) host.Progress(MixStage::kWriting, 0, 1);
  const bool committed = CommitSink(*sink);
  if (frames != nullptr) {
    outcome.frames = frames->Written();
    if (!committed) {
      outcome.detail = frames->Failure();
      return false;
    }
  }
  if (!committed) {
    outcome.detail = mix_detail::AboutOutput(target, platform::LastError());
    return false;
  }
  if (!framed || !request.frames.only) outcome.outputPath = target;
  host.Redraw();
  surfaceOpen = false;
  host.ReleaseClientSurface();
  return true;
}

// True when an input's file says it must be turned to be upright.
bool AnyTurns(const std::vector<MixFile>& files) {
  for (const MixFile& file : files) {
    if (file.header && platform::ReadImageMetadataFile(file.path).orientation != 1) return true;
  }
  return false;
}

}  // namespace

MixOutcome RunStreamMix(MixHost& host, const MixRequest& request,
                        const std::vector<MixFile>& files) {
  // Turning a picture upright needs all of it at once: such runs hold their inputs whole (fades
  // and frames are made only here; front ends do not ask for them with turning), and have
  // neither darks nor a first look.
  const bool turns = request.autoOrient && request.fadeWeight == 0 &&
                     request.frames.folder.empty() && AnyTurns(files);
  const CalibrationOptions& calibration = request.calibration;
  const bool calibrated = !calibration.darks.empty() || calibration.rejectK.has_value();
  // At 16 bits, unless the run asks for what only the 8-bit mix does: then as before, at 8 bits,
  // when no 16-bit output is asked for.
  const std::vector<MixFile> darkFiles =
      request.depth < 0 ? std::vector<MixFile>() : ProbeMixFiles(calibration.darks);
  const bool deep = mix_detail::ComputesDeep(request, files, darkFiles);
  const bool deepOutput = deep && mix_detail::OutputDepth(request, files, darkFiles) == 16;
  if (turns && !calibrated && !deepOutput) return RunMix(host, request, files);
  auto run = [&](bool& surfaceOpen, MixOutcome& outcome) {
    if (deep && !turns) {
      return StreamAndWrite(host, request, files, darkFiles, true, surfaceOpen, outcome);
    }
    if (deepOutput) {
      outcome.detail = "turning inputs upright cannot be used with a 16-bit output yet (--depth 8)";
      return false;
    }
    if (turns) {
      outcome.detail = "dark frames and the first look do not combine with turning inputs upright";
      return false;
    }
    return StreamAndWrite(host, request, files, darkFiles, false, surfaceOpen, outcome);
  };
  auto release = [] {};
  return RunMixSteps(host, files, {run, release});
}

bool FilesFitInMemory(const std::vector<MixFile>& files) {
  // Comfortably: half of what a run may use at all.
  const uint64_t budget = platform::MemoryBudget() / kWholeRunShareOfBudget;
  uint64_t inputs = 0;
  uint64_t largest = 0;
  int64_t width = 0;
  int64_t height = 0;
  for (const MixFile& file : files) {
    uint64_t bytes = 0;
    if (file.header && file.header->width > 0) {
      bytes = file.header->DecodeBytes();
      width = std::max(width, file.header->width);
      height = std::max(height, file.header->height);
    } else {
      bytes = file.fileBytes * kDecodedPerFileByte;
    }
    inputs += bytes;
    largest = std::max(largest, bytes);
    if (inputs > budget) return false;
  }
  // Every input's 32-bit image, the decoded picture being converted, the output and its file.
  const uint64_t output = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 7;
  return inputs + largest + output <= budget;
}

MixOutcome RunDropMix(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files) {
  // The window's four modes; any other number mixes as the average.
  MixRequest described = request;
  described.mode = mix_detail::NormaliseMode(request.mode);
  return FilesFitInMemory(files) ? RunMix(host, described, files)
                                 : RunStreamMix(host, described, files);
}

int mix_detail::StreamBandRows(const std::vector<int>& inputWidths, int outputWidth, int inputBits,
                               int outputBits) {
  std::vector<Input> inputs(inputWidths.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].width = inputWidths[i];
    inputs[i].sampleBits = inputBits;
  }
  std::vector<Input> darks;
  return ChooseBandRows(inputs, darks, outputWidth, 0, outputBits == 16 ? 8 : 4);
}

mix_detail::StreamPipelineTimes mix_detail::LastStreamPipelineTimes() {
  std::lock_guard<std::mutex> lock(gTimesMutex);
  return gTimes;
}
