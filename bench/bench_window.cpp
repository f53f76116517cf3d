// The whole run of a drop of three 6000 x 4000 JPEGs: through the main window's host (offscreen,
// with its preview) and through a host without a client surface, on the same files in one
// process. The window's counters: repaints during the run (the preview's, without the final
// redraw), the time from the first of them to the last and the longest gap between two, in
// milliseconds.
//   QUILLMERE_BENCH_DIR=/some/dir/ picks where the pictures and the mixed file go.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QObject>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/mix_dialog.h"
#include "mix/mix_engine.h"
#include "mix/mix_run.h"
#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/kernel_level.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "toolkit/core/path.h"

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
  const platform::ImageEncoder* jpeg = platform::FindImageEncoder("image/jpeg");
  return jpeg != nullptr && platform::EncodeImageFile(*image, path, *jpeg);
}

// The three pictures, written once per process; in $QUILLMERE_BENCH_DIR they are kept for the
// next one.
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

// The pictures dropped `rounds` times over, and the file the run writes for them.
std::vector<std::string> DropOf(int rounds) {
  std::vector<std::string> items;
  for (int r = 0; r < rounds; ++r)
    items.insert(items.end(), Pictures()->begin(), Pictures()->end());
  return items;
}

std::string OutputFile(int rounds) {
  std::string name;
  for (int r = 0; r < rounds; ++r) name += "photo0-photo1-photo2-";
  return Folder() + name + "Mix.bmp";
}

// A front end with no window: nothing is drawn, no progress is asked for.
class BareHost final : public WindowlessMixHost {
 public:
  void ShowMessage(const std::string& text) override { message = text; }

  std::string message;
};

// The run the window makes of a drop, on a host without a surface.
void RunBare(int mode, const platform::DropHandle& drop) {
  BareHost host;
  MixRequest request;
  request.mode = mode;
  RunMix(host, request, ProbeMixFiles(drop));
}

// Times of the window's paint events.
class PaintLog : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) times.push_back(Clock::now());
    return QObject::eventFilter(watched, event);
  }
  std::vector<Clock::time_point> times;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The main window, shown offscreen, with the mode selected, counting its repaints.
class Window {
 public:
  explicit Window(int mode) {
    dialog_.show();
    shown_ = QTest::qWaitForWindowExposed(&dialog_);
    dialog_.ModeList()->setCurrentIndex(mode);
    QCoreApplication::processEvents();
    dialog_.installEventFilter(&log_);
  }
  bool Shown() const { return shown_; }
  void ForgetRepaints() { repaints_ = spanMs_ = longestGapMs_ = 0; }

  // One drop, to its end; returns how long it took.
  double Run(const platform::DropHandle& drop) {
    log_.times.clear();
    const Clock::time_point start = Clock::now();
    dialog_.OnDropFiles(drop);
    const double took = Ms(Clock::now() - start);
    // The last paint is the redraw after the file was written; the others are the preview's.
    const size_t preview = log_.times.empty() ? 0 : log_.times.size() - 1;
    repaints_ += static_cast<double>(preview);
    if (preview > 1) spanMs_ += Ms(log_.times[preview - 1] - log_.times[0]);
    for (size_t i = 1; i < preview; ++i) {
      longestGapMs_ = std::max(longestGapMs_, Ms(log_.times[i] - log_.times[i - 1]));
    }
    return took;
  }

  void Report(benchmark::State& state) const {
    state.counters["repaints"] = benchmark::Counter(repaints_, benchmark::Counter::kAvgIterations);
    state.counters["span_ms"] = benchmark::Counter(spanMs_, benchmark::Counter::kAvgIterations);
    state.counters["gap_ms"] = longestGapMs_;
  }

 private:
  MixDialog dialog_;
  PaintLog log_;
  bool shown_ = false;
  double repaints_ = 0;
  double spanMs_ = 0;
  double longestGapMs_ = 0;
};

// Takes away the run's file; false (with the benchmark stopped) when there is none.
bool TakeOutput(benchmark::State& state, int rounds) {
  const std::string output = OutputFile(rounds);
  if (!fs::exists(output)) {
    state.SkipWithError("the run wrote nothing");
    return false;
  }
  platform::DeleteFile(output);
  return true;
}

// Each iteration drops the pictures on a host without a surface and on the window; the time is
// the window's run. Pairing the two keeps them under the same load on a shared machine.
// Counters: the median of each (bare_ms, window_ms) and their ratio.
void BM_PreviewCost(benchmark::State& state) {
  if (Pictures() == nullptr) return state.SkipWithError("cannot write the pictures");
  const int mode = static_cast<int>(state.range(0));
  Window window(mode);
  if (!window.Shown()) return state.SkipWithError("the window did not show");
  const platform::DropHandle drop(DropOf(1));
  std::vector<double> bare;
  std::vector<double> shown;
  {
    // One untimed drop on each first: the first one in a process also pays for starting up.
    RunBare(mode, drop);
    if (!TakeOutput(state, 1)) return;
    window.Run(drop);
    if (!TakeOutput(state, 1)) return;
    window.ForgetRepaints();
  }
  bool bareFirst = true;
  for (auto _ : state) {
    // Which host goes first alternates, so neither always inherits the other's leftovers.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == bareFirst) {
        const Clock::time_point start = Clock::now();
        RunBare(mode, drop);
        bare.push_back(Ms(Clock::now() - start));
      } else {
        shown.push_back(window.Run(drop));
        state.SetIterationTime(shown.back() / 1000);
      }
      if (!TakeOutput(state, 1)) return;
    }
    bareFirst = !bareFirst;
  }
  window.Report(state);
  state.counters["bare_ms"] = Median(bare);
  state.counters["window_ms"] = Median(shown);
  state.counters["ratio"] = Median(bare) > 0 ? Median(shown) / Median(bare) : 0;
}
BENCHMARK(BM_PreviewCost)
    ->ArgName("mode")
    ->DenseRange(0, 3)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs this program again on two of this process's cores (so that its pool has one worker) for
// the benchmarks that filter names, and returns its JSON report; empty on failure.
std::string RunOnTwoCores(const std::string& filter) {
  cpu_set_t saved;
  if (sched_getaffinity(0, sizeof saved, &saved) != 0) return {};
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++taken;
  }
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The pictures are this process's: the child finds them in the same folder and leaves them.
  const std::string folder = fs::path(Folder()).parent_path().parent_path().string() + "/";
  std::string filterArg = "--benchmark_filter=" + filter;
  std::string formatArg = "--benchmark_format=json";
  std::vector<std::string> variables = {"QUILLMERE_BENCH_DIR=" + folder};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QUILLMERE_BENCH_DIR=", 20) != 0) variables.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& v : variables) env.push_back(v.data());
  env.push_back(nullptr);
  char* args[] = {const_cast<char*>("/proc/self/exe"), filterArg.data(), formatArg.data(), nullptr};
  // The child takes the affinity of the thread that starts it.
  sched_setaffinity(0, sizeof two, &two);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, args, env.data());
  sched_setaffinity(0, sizeof saved, &saved);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  return report;
}

// The number after "key": in a JSON report; -1 when it is missing.
double JsonNumber(const std::string& report, const std::string& key) {
  const size_t at = report.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : std::strtod(report.c_str() + at + key.size() + 4, nullptr);
}

// A mix of about a second on a two-core machine, to count the preview's repaints during it: the
// pictures dropped four times over, mixed with the scalar kernels in the slowest mode. With
// more cores the case runs in a child process started on two of them.
void BM_OneSecondMixInWindow(benchmark::State& state) {
  if (Pictures() == nullptr) return state.SkipWithError("cannot write the pictures");
  if (platform::UsableCores() > 2) {
    const std::string report = RunOnTwoCores("^BM_OneSecondMixInWindow/");
    if (JsonNumber(report, "repaints") < 0) return state.SkipWithError("the two-core run failed");
    for (auto _ : state) state.SetIterationTime(JsonNumber(report, "real_time") / 1000);
    for (const char* counter : {"repaints", "span_ms", "gap_ms"}) {
      state.counters[counter] = JsonNumber(report, counter);
    }
    return;
  }
  Window window(kMiddleMix);
  if (!window.Shown()) return state.SkipWithError("the window did not show");
  const platform::DropHandle drop(DropOf(4));
  const platform::KernelLevel before = platform::SetKernelLevel(platform::KernelLevel::Scalar);
  for (auto _ : state) {
    state.SetIterationTime(window.Run(drop) / 1000);
    if (!TakeOutput(state, 4)) break;
  }
  platform::SetKernelLevel(before);
  window.Report(state);
}
BENCHMARK(BM_OneSecondMixInWindow)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* dir = std::getenv("QUILLMERE_BENCH_DIR");
  if (dir == nullptr || *dir == 0) {
    std::error_code ec;
    fs::remove_all(Folder(), ec);  // the pictures are made again next time
  }
  return 0;
}
