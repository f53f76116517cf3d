// The whole run of a drop of three 6000 x 4000 JPEGs: through the main window's host (offscreen,
// with its preview) and through a host without a client surface, on the same files in one
// process. The window's counters: repaints during the run (the preview's, without the final
// redraw) and the longest gap between two of them in milliseconds.
//   QUILLMERE_BENCH_DIR=/some/dir/ picks where the pictures and the mixed file go.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QObject>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/mix_dialog.h"
#include "mix/mix_engine.h"
#include "mix/mix_run.h"
#include "mix/path.h"
#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/window.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

std::string Folder() {
  static const std::string folder = [] {
    const char* dir = std::getenv("QUILLMERE_BENCH_DIR");
    return (dir != nullptr && *dir != 0 ? std::string(dir) : CKVR_Path::GetTempFolder()) +
           "bench_window/";
  }();
  return folder;
}

// Smooth gradients with some grain, like a photo, so the JPEGs decode at a photo's cost.
bool WritePhoto(const std::string& path, uint32_t seed) {
  std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(kWidth, kHeight);
  if (!image) return false;
  uint32_t h = seed * 2654435761u;
  for (int y = 0; y < kHeight; ++y) {
    uint32_t* row = image->Row(y);
    for (int x = 0; x < kWidth; ++x) {
      h = h * 1664525u + 1013904223u;
      const int grain = static_cast<int>(h >> 28) - 8;
      auto channel = [&](int v) { return static_cast<uint32_t>(std::clamp(v + grain, 0, 255)); };
      const uint32_t r = channel((x * 255 / kWidth + static_cast<int>(seed) * 60) % 256);
      const uint32_t g = channel(y * 255 / kHeight);
      const uint32_t b = channel(((x + y) / 40 + static_cast<int>(seed) * 30) % 256);
      row[x] = 0xFF000000u | r << 16 | g << 8 | b;
    }
  }
  const auto& encoders = platform::ImageEncoders();
  auto jpeg = std::find_if(encoders.begin(), encoders.end(), [](const platform::ImageEncoder& e) {
    return e.mimeType == "image/jpeg";
  });
  return jpeg != encoders.end() && platform::EncodeImageFile(*image, path, *jpeg);
}

// The three pictures, written once per process (kept from an earlier process if present).
const std::vector<std::string>* Pictures() {
  static const std::vector<std::string>* pictures = []() -> std::vector<std::string>* {
    std::error_code ec;
    fs::create_directories(Folder(), ec);
    auto* paths = new std::vector<std::string>();
    for (uint32_t i = 0; i < 3; ++i) {
      const std::string path = Folder() + "photo" + std::to_string(i) + ".jpg";
      if (!fs::exists(path) && !WritePhoto(path, i + 1)) return nullptr;
      paths->push_back(path);
    }
    return paths;
  }();
  return pictures;
}

std::string OutputFile() {
  return Folder() + "photo0-photo1-photo2-Mix.bmp";
}

// A front end with no window: nothing is drawn, no progress is asked for.
class BareHost final : public MixHost {
 public:
  explicit BareHost(int mode) : mode_(mode) {}
  int SelectedMode() override { return mode_; }
  platform::Surface* ClientSurface() override { return nullptr; }
  platform::Rect ClientRect() override { return {}; }
  void Redraw() override {}
  void ShowMessage(const std::string& text) override { message = text; }
  platform::WindowHandle Window() override { return 0; }

  std::string message;

 private:
  int mode_;
};

// Times of the window's paint events.
class PaintLog : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) times.push_back(Clock::now());
    return QObject::eventFilter(watched, event);
  }
  std::vector<Clock::time_point> times;
};

bool Prepare(benchmark::State& state) {
  if (Pictures() == nullptr) {
    state.SkipWithError("cannot write the pictures");
    return false;
  }
  return true;
}

bool Written(benchmark::State& state) {
  if (!fs::exists(OutputFile())) {
    state.SkipWithError("the run wrote nothing");
    return false;
  }
  state.PauseTiming();
  platform::DeleteFile(OutputFile());
  state.ResumeTiming();
  return true;
}

void BM_RunWithoutSurface(benchmark::State& state) {
  if (!Prepare(state)) return;
  const platform::DropHandle drop(*Pictures());
  for (auto _ : state) {
    BareHost host(static_cast<int>(state.range(0)));
    RunMix(host, drop);
    if (!Written(state)) break;
  }
}

// One core for this thread and the threads it starts, restored afterwards.
class OneCore {
 public:
  explicit OneCore(bool narrow) : narrow_(narrow) {
    if (!narrow_) return;
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() {
    if (narrow_) sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  bool narrow_;
  cpu_set_t saved_;
};

void RunInWindow(benchmark::State& state, bool oneCore) {
  if (!Prepare(state)) return;
  MixDialog dialog;
  dialog.show();
  if (!QTest::qWaitForWindowExposed(&dialog)) {
    state.SkipWithError("the window did not show");
    return;
  }
  dialog.ModeList()->setCurrentIndex(static_cast<int>(state.range(0)));
  QCoreApplication::processEvents();
  PaintLog log;
  dialog.installEventFilter(&log);
  const platform::DropHandle drop(*Pictures());
  double repaints = 0;
  double longestGapMs = 0;
  for (auto _ : state) {
    log.times.clear();
    {
      OneCore narrow(oneCore);
      dialog.OnDropFiles(drop);
    }
    // The last paint is the redraw after the file was written.
    const size_t preview = log.times.empty() ? 0 : log.times.size() - 1;
    repaints += static_cast<double>(preview);
    for (size_t i = 1; i < preview; ++i) {
      const std::chrono::duration<double, std::milli> gap = log.times[i] - log.times[i - 1];
      longestGapMs = std::max(longestGapMs, gap.count());
    }
    if (!Written(state)) break;
  }
  state.counters["repaints"] = benchmark::Counter(repaints, benchmark::Counter::kAvgIterations);
  state.counters["gap_ms"] = longestGapMs;
}

void BM_RunInWindow(benchmark::State& state) {
  RunInWindow(state, false);
}

// The same on one core with the scalar kernels, so that the mix takes a good part of a second
// and the preview's repaints during it can be counted.
void BM_RunInWindowSlowMix(benchmark::State& state) {
  const mix_detail::KernelLevel before =
      mix_detail::SetKernelLevel(mix_detail::KernelLevel::Scalar);
  RunInWindow(state, true);
  mix_detail::SetKernelLevel(before);
}

void Settings(benchmark::internal::Benchmark* b) {
  b->ArgName("mode")->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Each mode through both hosts one after the other, so both see the same load on a shared
// machine.
BENCHMARK(BM_RunWithoutSurface)->Apply(Settings)->Arg(0);
BENCHMARK(BM_RunInWindow)->Apply(Settings)->Arg(0);
BENCHMARK(BM_RunWithoutSurface)->Apply(Settings)->Arg(3);
BENCHMARK(BM_RunInWindow)->Apply(Settings)->Arg(3);
BENCHMARK(BM_RunInWindowSlowMix)->Apply(Settings)->Arg(0)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
