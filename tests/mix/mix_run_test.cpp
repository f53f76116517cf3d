// The mix run through a fake host: naming, messages, failures, preview points and pixels.
#include "mix/mix_run.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mix/mix_engine.h"
#include "mix/stream_mix.h"
#include "platform/archive.h"
#include "platform/argb_image.h"
#include "platform/bitmap.h"
#include "platform/canvas.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/surface.h"
#include "platform/window.h"
#include "support/support.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/images/bmp_alpha32.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLMERE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMERE_TEST_ASAN 1
#endif
#endif
#ifdef QUILLMERE_TEST_ASAN
// The sanitizer runtime's count (sanitizer/allocator_interface.h, which not every compiler ships).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace fs = std::filesystem;

// Allocations that must not throw go through here, so that a test can make the next one of a
// 32-bit image fail as if memory had run out.
std::atomic<bool> g_failNextImageAllocation{false};

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (size == sizeof(CKVR_BmpAlpha32) && g_failNextImageAllocation.exchange(false)) {
    return nullptr;
  }
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// 0xRRGGBB of input `index` at (x, y): channels from a small set, so colour sums and grey
// distances often tie and the drop order matters.
uint32_t PatternColour(int index, int x, int y) {
  uint32_t h = static_cast<uint32_t>(index * 7919 + x * 104729 + y * 1299709) * 2654435761u;
  static const uint32_t kLevels[] = {0, 64, 100, 128, 156, 192, 255};
  auto level = [&](int shift) { return kLevels[(h >> shift) % 7]; };
  return level(5) << 16 | level(13) << 8 | level(21);
}

using test_support::WritePng;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB, top-down
  uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Reads a 24-bit bottom-up BMP by its documented layout.
Picture ReadBmp24(const fs::path& path) {
  const std::vector<uint8_t> b = test_support::ReadBytes(path.string());
  Picture p;
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return p;
  EXPECT_EQ(Le32(b, 2), b.size());
  EXPECT_EQ(Le32(b, 10), 54u);
  EXPECT_EQ(b[28], 24);
  const int width = static_cast<int>(Le32(b, 18));
  const int height = static_cast<int>(Le32(b, 22));
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  if (b.size() != 54 + stride * height) return p;
  p.width = width;
  p.height = height;
  p.rgb.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = b.data() + 54 + stride * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      p.rgb[static_cast<size_t>(y) * width + x] =
          row[3 * x + 2] << 16 | row[3 * x + 1] << 8 | row[3 * x];
    }
  }
  return p;
}

uint32_t Sum(uint32_t c) {
  return (c >> 16 & 0xFF) + (c >> 8 & 0xFF) + (c & 0xFF);
}
uint32_t Grey(uint32_t c) {
  auto d = [](int v) { return static_cast<uint32_t>(v > 128 ? v - 128 : 128 - v); };
  return d(c >> 16 & 0xFF) + d(c >> 8 & 0xFF) + d(c & 0xFF);
}

// The mix computed directly: inputs that do not cover a position are left out; none gives black.
Picture ExpectedMix(const std::vector<Picture>& in, int mode) {
  Picture out;
  for (const Picture& p : in) {
    out.width = std::max(out.width, p.width);
    out.height = std::max(out.height, p.height);
  }
  out.rgb.assign(static_cast<size_t>(out.width) * out.height, 0);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      std::vector<uint32_t> c;
      for (const Picture& p : in) {
        if (x < p.width && y < p.height) c.push_back(p.At(x, y));
      }
      uint32_t result = 0;
      if (!c.empty() && mode == 0) {
        uint32_t r = 0, g = 0, b = 0;
        for (uint32_t v : c) r += v >> 16 & 0xFF, g += v >> 8 & 0xFF, b += v & 0xFF;
        const uint32_t n = static_cast<uint32_t>(c.size());
        result = (r / n) << 16 | (g / n) << 8 | (b / n);
      } else if (!c.empty()) {
        result = c[0];
        for (uint32_t v : c) {
          if ((mode == 1 && Sum(v) < Sum(result)) || (mode == 2 && Sum(v) > Sum(result)) ||
              (mode == 3 && Grey(v) < Grey(result))) {
            result = v;
          }
        }
      }
      out.rgb[static_cast<size_t>(y) * out.width + x] = result;
    }
  }
  return out;
}

class FakeHost : public MixHost {
 public:
  int mode = 0;
  platform::Surface* surface = nullptr;
  platform::Rect rect{};
  bool progress = false;
  std::optional<MixStage> failIn;  // Progress throws there once something is done
  std::function<void()> writing;   // called (and may throw) as the output is about to be written

  std::vector<std::string> events;  // messages, redraws and surface releases, in order
  MixOutcome outcome;
  std::vector<MixStage> stages;
  int lastMixed = -1;
  bool mixedInOrder = true;
  long points = 0;

  platform::Surface* ClientSurface() override { return surface; }
  platform::Rect ClientRect() override { return rect; }
  void Redraw() override { events.push_back("redraw"); }
  void ShowMessage(const std::string& text) override { events.push_back(text); }
  platform::WindowHandle Window() override { return 0; }
  bool failPreview = false;  // PreviewPointsDrawn throws
  void PreviewPointsDrawn(long count) override {
    if (failPreview) throw std::bad_alloc();
    points += count;
  }
  void ReleaseClientSurface() override { events.push_back("release"); }
  void Progress(MixStage stage, int done, int) override {
    if (failIn == stage && done > 0) throw std::bad_alloc();
    if (stage == MixStage::kWriting && writing) writing();
    stages.push_back(stage);
    if (stage == MixStage::kMixing) {
      mixedInOrder = mixedInOrder && done >= lastMixed;
      lastMixed = done;
    }
  }
  MixRequest Request() const {
    MixRequest request;
    request.mode = mode;
    request.progress = progress || writing != nullptr;
    return request;
  }
};

const std::vector<std::string> kSuccess = {"redraw", "release"};
const std::vector<std::string> kFailure = {"release", kFailedMessage, "redraw"};
// A run that fails before the mix has not asked for the surface.
const std::vector<std::string> kFailureEarly = {kFailedMessage, "redraw"};

class MixRunTest : public ::testing::Test {
 protected:
  std::string At(const std::string& relative) const { return (root_ / relative).string(); }

  // Every regular file under the root, relative to it.
  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) files.insert(fs::relative(e.path(), root_).string());
    }
    return files;
  }

  void Run(FakeHost& host, const std::vector<std::string>& relative) {
    std::vector<std::string> items;
    for (const std::string& r : relative) items.push_back(r.empty() ? r : At(r));
    host.outcome = RunMix(host, host.Request(), ProbeMixFiles(platform::DropHandle(items)));
  }

  platform::ImagingSession session_;
  test_support::TempDir temp_{"mix_run_test"};
  fs::path root_ = temp_.Path();
};

TEST_F(MixRunTest, NamesTheOutputAfterAllTitlesInTheFirstFolder) {
  std::string kE60;  // 60 two-byte characters
  for (int i = 0; i < 60; ++i) kE60 += "\xC3\xA9";
  struct Case {
    std::vector<std::string> create;
    std::vector<std::string> drop;
    std::string expected;
  };
  const Case cases[] = {
      {{"pics/a.png", "other/b.png", "x/c.png"},
       {"pics/a.png", "other/b.png", "x/c.png"},
       "pics/a-b-c-Mix.bmp"},
      {{"p/x.y.png", "p/z.png"}, {"p/x.y.png", "p/z.png"}, "p/x.y-z-Mix.bmp"},
      {{"q/a", "q/b.jpg"}, {"q/a", "q/b.jpg"}, "q/a-b-Mix.bmp"},
      {{"r/a.png"}, {"r/a.png", "r/a.png"}, "r/a-a-Mix.bmp"},
      // A file name of exactly 255 bytes is kept; one more byte shortens it.
      {{"s/" + kE60 + ".png", "s/" + std::string(126, 'b') + ".png"},
       {"s/" + kE60 + ".png", "s/" + std::string(126, 'b') + ".png"},
       "s/" + kE60 + "-" + std::string(126, 'b') + "-Mix.bmp"},
      {{"t/" + kE60 + ".png", "t/" + std::string(127, 'b') + ".png"},
       {"t/" + kE60 + ".png", "t/" + std::string(127, 'b') + ".png"},
       "t/" + kE60 + "-and-1-more-Mix.bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    for (const std::string& f : c.create) WritePng(root_ / f, 3, 2, [](int, int) { return 0; });
    const std::set<std::string> before = Files();
    FakeHost host;
    Run(host, c.drop);
    EXPECT_EQ(host.events, kSuccess);
    EXPECT_EQ(host.outcome.result, MixOutcome::Result::kWritten);
    EXPECT_EQ(host.outcome.outputPath, At(c.expected));
    EXPECT_TRUE(host.outcome.detail.empty());
    std::set<std::string> added;
    std::ranges::set_difference(Files(), before, std::inserter(added, added.end()));
    EXPECT_EQ(added, std::set<std::string>{c.expected});
    EXPECT_EQ(ReadBmp24(root_ / c.expected).width, 3);
  }
}

TEST_F(MixRunTest, ReplacesAnEarlierOutput) {
  WritePng(root_ / "a.png", 2, 2, [](int x, int) { return x ? 0xFFFFFFu : 0; });
  WritePng(root_ / "b.png", 2, 2, [](int, int) { return 0x808080u; });
  { std::ofstream(root_ / "a-b-Mix.bmp") << "an older file"; }
  for (int mode : {kMinimumMix, kMaximumMix}) {
    FakeHost host;
    host.mode = mode;
    Run(host, {"a.png", "b.png"});
    EXPECT_EQ(host.events, kSuccess);
    const Picture out = ReadBmp24(root_ / "a-b-Mix.bmp");
    ASSERT_EQ(out.width, 2);
    EXPECT_EQ(out.At(1, 0), mode == kMinimumMix ? 0x808080u : 0xFFFFFFu);
  }
}

// The window's run keeps to its four modes: a stacking mode's number mixes as the average
// there, held or streamed; the held run given one directly (the command line's, for inputs it
// must turn) stacks.
TEST_F(MixRunTest, TheWindowsRunMixesStackingModesAsTheAverage) {
  WritePng(root_ / "a.png", 2, 2, [](int, int) { return 0x000000u; });
  WritePng(root_ / "b.png", 2, 2, [](int, int) { return 0x0A0A0Au; });
  WritePng(root_ / "c.png", 2, 2, [](int, int) { return 0x646464u; });
  const auto files = ProbeMixFiles(
      platform::DropHandle(std::vector<std::string>{At("a.png"), At("b.png"), At("c.png")}));
  for (int mode : {kMedianMix, kDarkenMix}) {
    FakeHost host;
    host.mode = mode;
    host.outcome = RunDropMix(host, host.Request(), files);
    ASSERT_EQ(host.outcome.result, MixOutcome::Result::kWritten) << mode;
    EXPECT_EQ(ReadBmp24(root_ / "a-b-c-Mix.bmp").At(1, 1), 0x242424u) << mode;  // 110 / 3
    host.outcome = RunMix(host, host.Request(), files);
    EXPECT_EQ(ReadBmp24(root_ / "a-b-c-Mix.bmp").At(1, 1),
              mode == kMedianMix ? 0x0A0A0Au : 0x000000u)
        << mode;
  }
}

TEST_F(MixRunTest, FewerThanTwoFilesLoadsAndWritesNothing) {
  WritePng(root_ / "a.png", 2, 2, [](int, int) { return 0; });
  const std::vector<std::vector<std::string>> drops = {{}, {"a.png"}, {"", "a.png"}, {"a.png", ""}};
  for (const auto& drop : drops) {
    FakeHost host;
    Run(host, drop);
    EXPECT_EQ(host.events, (std::vector<std::string>{kNeedTwoFilesMessage, "redraw"}));
    EXPECT_EQ(host.outcome.result, MixOutcome::Result::kTooFewFiles);
    EXPECT_TRUE(host.outcome.inputs.empty());
    EXPECT_EQ(Files(), std::set<std::string>{"a.png"});
  }
}

TEST_F(MixRunTest, ABadInputFailsOnceAfterEveryFileWasTried) {
  WritePng(root_ / "good1.png", 4, 3, [](int, int) { return 0x102030u; });
  WritePng(root_ / "good2.png", 3, 5, [](int, int) { return 0x405060u; });
  { std::ofstream(root_ / "b.txt") << "not a picture at all"; }
  { std::ofstream(root_ / "empty.png"); }
  fs::create_directories(root_ / "folder.png");
  ASSERT_EQ(mkfifo(At("fifo.png").c_str(), 0600), 0);  // no writer: opening it must not wait
  for (const std::string bad : {"b.txt", "empty.png", "folder.png", "missing.png", "fifo.png"}) {
    SCOPED_TRACE(bad);
    const std::set<std::string> before = Files();
    FakeHost host;
    Run(host, {"good1.png", bad, "good2.png"});
    EXPECT_EQ(host.events, kFailureEarly);
    EXPECT_EQ(host.outcome.result, MixOutcome::Result::kFailed);
    EXPECT_TRUE(host.outcome.detail.empty());  // the input is to blame
    EXPECT_TRUE(host.outcome.outputPath.empty());
    ASSERT_EQ(host.outcome.inputs.size(), 3u);
    EXPECT_TRUE(host.outcome.inputs[0].ok);
    EXPECT_FALSE(host.outcome.inputs[1].ok);
    EXPECT_EQ(host.outcome.inputs[1].path, At(bad));
    EXPECT_FALSE(host.outcome.inputs[1].reason.empty());
    EXPECT_TRUE(host.outcome.inputs[2].ok);
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(MixRunTest, ManyInputsAreAllTriedAndReportedInDropOrder) {
  std::vector<std::string> drop;
  for (int i = 0; i < 40; ++i) {
    drop.push_back("in" + std::to_string(i) + ".png");
    if (i == 13 || i == 31) continue;  // missing
    WritePng(root_ / drop.back(), 5 + i % 3, 4,
             [i](int x, int y) { return PatternColour(i, x, y); });
  }
  FakeHost host;
  Run(host, drop);
  EXPECT_EQ(host.events, kFailureEarly);
  ASSERT_EQ(host.outcome.inputs.size(), drop.size());
  for (size_t i = 0; i < drop.size(); ++i) {
    EXPECT_EQ(host.outcome.inputs[i].path, At(drop[i]));
    EXPECT_EQ(host.outcome.inputs[i].ok, i != 13 && i != 31) << i;
  }
}

TEST_F(MixRunTest, AnOutputThatCannotBeWrittenFails) {
  WritePng(root_ / "a.png", 2, 2, [](int, int) { return 0; });
  WritePng(root_ / "b.png", 2, 2, [](int, int) { return 0; });
  fs::create_directories(root_ / "a-b-Mix.bmp");  // a folder where the file would go
  FakeHost host;
  Run(host, {"a.png", "b.png"});
  // Known before anything is decoded, so the run ends before the preview starts.
  EXPECT_EQ(host.events, kFailureEarly);
  EXPECT_FALSE(host.outcome.detail.empty());
  EXPECT_TRUE(fs::is_directory(root_ / "a-b-Mix.bmp"));
}

// What the headers already tell ends the run before anything is decoded: an input the probe
// refuses, an output above the largest image, a run above the memory budget.
TEST_F(MixRunTest, WhatTheHeadersTellIsRefusedBeforeDecoding) {
  WritePng(root_ / "a.png", 2, 2, [](int, int) { return 0; });
  fs::copy_file(fs::path(QUILLMERE_FIXTURES) / "images/jpeg_huge_progressive.jpg",
                root_ / "huge.jpg");
  FakeHost refused;
  Run(refused, {"a.png", "huge.jpg"});
  EXPECT_EQ(refused.events, kFailureEarly);
  ASSERT_EQ(refused.outcome.inputs.size(), 2u);
  EXPECT_TRUE(refused.outcome.inputs[0].ok);
  EXPECT_FALSE(refused.outcome.inputs[1].ok);
  EXPECT_EQ(refused.outcome.inputs[1].reason.rfind("truncated JPEG data", 0), 0u);

  // 32768 x 1 and 1 x 16384 are each fine; together they make an output of 2^29 pixels.
  WritePng(root_ / "wide.png", 32768, 1, [](int, int) { return 0; });
  WritePng(root_ / "tall.png", 1, 16384, [](int, int) { return 0; });
  FakeHost tooLarge;
  Run(tooLarge, {"wide.png", "tall.png"});
  EXPECT_EQ(tooLarge.events, kFailureEarly);
  EXPECT_EQ(tooLarge.outcome.detail.rfind("the output would be 32768 x 16384 pixels", 0), 0u)
      << tooLarge.outcome.detail;

  platform::SetMemoryBudget(100);  // bytes: two small files and their pixels need more
  FakeHost overBudget;
  Run(overBudget, {"a.png", "a.png"});
  platform::SetMemoryBudget(0);
  EXPECT_EQ(overBudget.events, kFailureEarly);
  EXPECT_NE(overBudget.outcome.detail.find("more than the memory budget of 100 bytes"),
            std::string::npos)
      << overBudget.outcome.detail;
  EXPECT_FALSE(fs::exists(root_ / "a-a-Mix.bmp"));
}

// A front end hears why a run failed just before the "Failed !" message, one line per cause, and
// hears nothing of the kind otherwise.
TEST_F(MixRunTest, FailureReasonsComeJustBeforeTheFailedMessage) {
  struct ReasonHost : FakeHost {
    std::vector<std::string> reasons;
    void RunFailing(const MixOutcome& outcome) override {
      events.push_back("failing");
      reasons = FailureReasons(outcome);
    }
  };
  WritePng(root_ / "a.png", 2, 2, [](int, int) { return 0; });
  WritePng(root_ / "b.png", 2, 2, [](int, int) { return 0; });
  { std::ofstream(root_ / "b.txt") << "not a picture at all"; }
  fs::create_directories(root_ / "photos");
  WritePng(root_ / "c.png", 2, 2, [](int, int) { return 0; });
  fs::create_directories(root_ / "a-c-Mix.bmp");  // where the mix of a and c would go

  struct Case {
    std::vector<std::string> drop;
    std::vector<std::string> events;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {{"a.png", "b.txt"},
       {"failing", kFailedMessage, "redraw"},
       {At("b.txt") + ": not an image file"}},
      {{"photos", "a.png", "missing.png"},
       {"failing", kFailedMessage, "redraw"},
       {At("photos") + ": is a folder, not an image file", At("missing.png") + ": "}},
      {{"a.png", "c.png"},  // known before decoding: the preview never starts
       {"failing", kFailedMessage, "redraw"},
       {At("a-c-Mix.bmp") + ": "}},
      {{"a.png", "b.png"}, kSuccess, {}},
      {{"a.png"}, {kNeedTwoFilesMessage, "redraw"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drop.front());
    ReasonHost host;
    Run(host, c.drop);
    EXPECT_EQ(host.events, c.events);
    ASSERT_EQ(host.reasons.size(), c.reasons.size());
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      EXPECT_EQ(host.reasons[i].rfind(c.reasons[i], 0), 0u) << host.reasons[i];
    }
  }
}

// Runs the current test alone in a fresh copy of this program as user nobody; its exit code,
// or 127 when no such copy could be started.
int RunCurrentTestAsNobody() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::_Exit(127);
    }
    // The caller's temporary folder may be closed to other users; /tmp never is.
    ::setenv("TMPDIR", "/tmp", 1);
    ::execl("/proc/self/exe", "mix_tests", filter.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(MixRunTest, AnOutputInAReadOnlyFolderFails) {
  if (::geteuid() == 0) {
    // Permissions do not stop root, so the case runs as an ordinary user.
    const int code = RunCurrentTestAsNobody();
    if (code == 127) GTEST_SKIP() << "a copy of the tests could not run as user nobody";
    EXPECT_EQ(code, 0) << "the case failed when run as user nobody";
    return;
  }
  WritePng(root_ / "ro/a.png", 2, 2, [](int, int) { return 0; });
  WritePng(root_ / "ro/b.png", 2, 2, [](int, int) { return 0; });
  fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  FakeHost readOnly;
  Run(readOnly, {"ro/a.png", "ro/b.png"});
  EXPECT_EQ(readOnly.events, kFailureEarly);
  EXPECT_FALSE(fs::exists(root_ / "ro/a-b-Mix.bmp"));
  EXPECT_EQ(Files(), (std::set<std::string>{"ro/a.png", "ro/b.png"}));
}

TEST_F(MixRunTest, AFailedConversionFails) {
  // Nothing else the run allocates without throwing may share the 32-bit image's size, or the
  // failure would land elsewhere.
  for (size_t other :
       {sizeof(CKVR_BitmapGeneric), sizeof(platform::ArgbImage), sizeof(platform::Bitmap),
        sizeof(platform::Surface), sizeof(platform::Canvas)}) {
    if (other == sizeof(CKVR_BmpAlpha32)) GTEST_SKIP() << "sizes coincide; cannot aim the failure";
  }
  WritePng(root_ / "a.png", 3, 2, [](int, int) { return 0x102030; });
  WritePng(root_ / "b.png", 2, 2, [](int, int) { return 0x405060; });
  FakeHost host;
  g_failNextImageAllocation = true;  // the first input's conversion finds no memory
  Run(host, {"a.png", "b.png"});
  EXPECT_FALSE(g_failNextImageAllocation) << "no conversion was tried";
  g_failNextImageAllocation = false;
  EXPECT_EQ(host.events, kFailureEarly);
  ASSERT_EQ(host.outcome.inputs.size(), 2u);
  EXPECT_NE(host.outcome.inputs[0].ok, host.outcome.inputs[1].ok) << "exactly one input failed";
  EXPECT_EQ(Files(), (std::set<std::string>{"a.png", "b.png"}));
}

TEST_F(MixRunTest, AnOutputTooLargeToCreateFails) {
  // Widest times tallest is above the platform's pixel limit, though each input is small.
  WritePng(root_ / "wide.png", 20000, 1, [](int, int) { return 0; });
  WritePng(root_ / "tall.png", 1, 20000, [](int, int) { return 0; });
  FakeHost host;
  Run(host, {"wide.png", "tall.png"});
  EXPECT_EQ(host.events, kFailureEarly);
  EXPECT_FALSE(host.outcome.detail.empty());
  EXPECT_EQ(Files(), (std::set<std::string>{"tall.png", "wide.png"}));
}

// The bytes the allocator has handed out and not had back.
size_t BytesInUse() {
#ifdef QUILLMERE_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The run's failure path, in order: the surface, then everything the holders hold (the decoded
// inputs and the output: their memory is free again when the message shows), then "Failed !",
// then the redraw; whether the write fails or the run throws as it is about to write.
TEST_F(MixRunTest, FailurePathReleasesTheHoldersBeforeTheMessageThenRedraws) {
  constexpr int kSide = 1024;
  constexpr size_t kImageBytes = size_t{kSide} * kSide * 4;
  struct OrderHost : FakeHost {
    size_t atWrite = 0, atMessage = 0;
    void ShowMessage(const std::string& text) override {
      atMessage = BytesInUse();
      FakeHost::ShowMessage(text);
    }
  };
  const fs::path folder = root_ / "run";
  struct Case {
    const char* what;
    std::function<void()> writing;
  } cases[] = {
      {"the write fails", [&] { fs::remove_all(folder); }},
      {"the run throws", [] { throw platform::FileError("out.bmp", "disk full"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WritePng(folder / "a.png", kSide, kSide, [](int x, int y) { return x ^ y; });
    WritePng(folder / "b.png", kSide, kSide, [](int x, int) { return x; });
    OrderHost host;
    host.writing = [&] {
      host.atWrite = BytesInUse();
      c.writing();
    };
    Run(host, {"run/a.png", "run/b.png"});
    EXPECT_EQ(host.events, kFailure);
    EXPECT_EQ(host.outcome.result, MixOutcome::Result::kFailed);
    // Two 32-bit inputs and the output were held as the write began, and are gone by the message
    // (which may have cost a little of its own: the reasons, an exception).
    ASSERT_GE(host.atWrite, 3 * kImageBytes);
    EXPECT_LE(host.atMessage, host.atWrite - 3 * kImageBytes + (size_t{1} << 20))
        << host.atWrite << " bytes in use as the write began, " << host.atMessage
        << " at the message";
    fs::remove_all(folder);
  }
}

TEST_F(MixRunTest, ExceptionsDuringTheRunEndInFailed) {
  WritePng(root_ / "a.png", 2, 2, [](int, int) { return 0; });
  WritePng(root_ / "b.png", 2, 2, [](int, int) { return 0; });
  const std::function<void()> writers[] = {
      [] { throw platform::FileError("out.bmp", "disk full"); },
      [] {
        throw platform::ArchiveError(platform::ArchiveError::Kind::EndOfFile, "data ends early");
      },
      [] { throw std::bad_alloc(); },
  };
  for (const auto& writer : writers) {
    FakeHost host;
    host.writing = writer;
    Run(host, {"a.png", "b.png"});
    EXPECT_EQ(host.events, kFailure);
    EXPECT_EQ(host.outcome.result, MixOutcome::Result::kFailed);
    EXPECT_FALSE(host.outcome.detail.empty());
  }
  // Thrown while loads or bands of rows still run on other threads.
  for (MixStage stage : {MixStage::kLoading, MixStage::kMixing}) {
    FakeHost host;
    host.progress = true;
    host.failIn = stage;
    Run(host, {"a.png", "b.png"});
    EXPECT_EQ(host.events, stage == MixStage::kLoading ? kFailureEarly : kFailure);
    EXPECT_FALSE(host.outcome.detail.empty());
  }
  {
    // Thrown by the window while it shows the preview of the first of several bands.
    WritePng(root_ / "c.png", 100, 6000, [](int x, int y) { return x ^ y; });
    std::unique_ptr<platform::Bitmap> bitmap = platform::Bitmap::CreateCompatible(542, 275);
    ASSERT_TRUE(bitmap);
    platform::Surface surface;
    surface.SelectBitmap(bitmap.get());
    FakeHost host;
    host.surface = &surface;
    host.rect = {0, 0, 542, 275};
    host.failPreview = true;
    Run(host, {"a.png", "c.png"});
    EXPECT_EQ(host.events, kFailure);
    EXPECT_EQ(host.outcome.detail, "out of memory");
    surface.SelectBitmap(nullptr);
    fs::remove(root_ / "c.png");
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"a.png", "b.png"}));
}

// Each mode, with inputs of three different sizes, against the mix computed here; once on the
// plain fast path and once in bands with progress.
TEST_F(MixRunTest, WritesTheMixOfEveryMode) {
  // Tall enough for several bands of rows.
  const int sizes[][2] = {{37, 21}, {20, 45}, {30, 30}};
  std::vector<Picture> inputs;
  std::vector<std::string> drop;
  for (int i = 0; i < 3; ++i) {
    Picture p{sizes[i][0], sizes[i][1], {}};
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) p.rgb.push_back(PatternColour(i, x, y));
    }
    drop.push_back("in" + std::to_string(i) + ".png");
    WritePng(root_ / drop.back(), p.width, p.height, [&p](int x, int y) { return p.At(x, y); });
    inputs.push_back(std::move(p));
  }
  for (int mode = 0; mode < 4; ++mode) {
    for (bool progress : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << (progress ? " in bands" : ""));
      FakeHost host;
      host.mode = mode;
      host.progress = progress;
      Run(host, drop);
      ASSERT_EQ(host.events, kSuccess);
      const Picture out = ReadBmp24(root_ / "in0-in1-in2-Mix.bmp");
      const Picture expected = ExpectedMix(inputs, mode);
      ASSERT_EQ(out.width, 37);
      ASSERT_EQ(out.height, 45);
      EXPECT_EQ(out.rgb, expected.rgb);
      EXPECT_EQ(host.points, 0);
      if (progress) {
        EXPECT_EQ(host.stages.front(), MixStage::kLoading);
        EXPECT_EQ(host.stages.back(), MixStage::kWriting);
        EXPECT_TRUE(host.mixedInOrder);
        EXPECT_EQ(host.lastMixed, 45);
      } else {
        EXPECT_TRUE(host.stages.empty());
      }
    }
  }
}

class PreviewTest : public MixRunTest {
 protected:
  static constexpr platform::ColorRef kSkin = 0x00ABCDEF;

  void SetUp() override {
    MixRunTest::SetUp();
    bitmap_ = platform::Bitmap::CreateCompatible(542, 275);
    ASSERT_TRUE(bitmap_);
    surface_.SelectBitmap(bitmap_.get());
    surface_.FillSolidRect({0, 0, 542, 275}, kSkin);
  }

  // Two identical inputs, so the normal mix is the pattern itself: every pixel its own colour
  // by position parity and value.
  static uint32_t Pattern(int x, int y) {
    return static_cast<uint32_t>(x % 251) << 16 | static_cast<uint32_t>(y % 251) << 8 |
           static_cast<uint32_t>((x & 1) * 2 + (y & 1));
  }
  static platform::ColorRef AsColorRef(uint32_t rgb) {
    return platform::Rgb(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF);
  }

  long RunPreview(int width, int height) {
    WritePng(root_ / "a.png", width, height, Pattern);
    WritePng(root_ / "b.png", width, height, Pattern);
    FakeHost host;
    host.surface = &surface_;
    host.rect = {0, 0, 542, 275};
    Run(host, {"a.png", "b.png"});
    EXPECT_EQ(host.events, kSuccess);
    return host.points;
  }

  std::unique_ptr<platform::Bitmap> bitmap_;
  platform::Surface surface_;
};

TEST_F(PreviewTest, EveryPixelItsOwnPointWhenTheOutputIsSmall) {
  EXPECT_EQ(RunPreview(271, 137), 271L * 137 - 1);
  std::set<std::pair<int, int>> drawn;
  for (int y = 0; y < 137; ++y) {
    for (int x = 0; x < 271; ++x) {
      const int px = 2 * x;
      const int py = static_cast<int>(y * (275.0 / 137.0));
      drawn.insert({px, py});
      const platform::ColorRef want = (x == 0 && y == 0) ? kSkin : AsColorRef(Pattern(x, y));
      ASSERT_EQ(surface_.GetPixel(px, py), want) << x << "," << y;
    }
  }
  // The skin shows everywhere else.
  for (int y = 0; y < 275; ++y) {
    for (int x = 0; x < 542; ++x) {
      if (!drawn.count({x, y})) {
        ASSERT_EQ(surface_.GetPixel(x, y), kSkin) << x << "," << y;
      }
    }
  }
}

TEST_F(PreviewTest, OnePointPerDistinctPositionWhenTheOutputIsLarge) {
  // sx = sy = 0.5: columns 2k and 2k + 1 share preview column k, so only 2k is drawn; each
  // preview row is drawn twice, the second (odd) output row last. (0, 0) first comes from row 1.
  EXPECT_EQ(RunPreview(1084, 550), 542L * 550 - 1);
  for (int j = 0; j < 275; ++j) {
    for (int k = 0; k < 542; ++k) {
      ASSERT_EQ(surface_.GetPixel(k, j), AsColorRef(Pattern(2 * k, 2 * j + 1))) << k << "," << j;
    }
  }
}

}  // namespace
