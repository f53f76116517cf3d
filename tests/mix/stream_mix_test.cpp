// The streaming mix against the mix run: the same file, byte for byte, in every mode.
#include "mix/stream_mix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mix/darks.h"
#include "mix/mix_depth.h"
#include "mix/mix_engine_deep.h"
#include "mix/mix_run.h"
#include "mix/prefix_mix.h"
#include "platform/argb_image.h"
#include "platform/bitmap.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/memory.h"
#include "platform/row_encoder.h"
#include "platform/surface.h"
#include "platform/types.h"
#include "support/support.h"
#include "toolkit/images/bmp_alpha32.h"

namespace fs = std::filesystem;

namespace {

// A host that keeps what a run reports so that a test can compare it afterwards. The fields up to
// progress are set before the run and feed Request(), apart from surface, which the run asks for
// itself. The points, messages and row counts add up over calls, so the tests take a new host for
// each run.
class RecordingHost : public MixHost {
 public:
  int mode = 0;
  // Not owned. It stays null except in the preview test, where it points at a surface that
  // outlives the run.
  platform::Surface* surface = nullptr;
  // Sum over the calls, so two runs that draw the preview in batches of different sizes still
  // compare equal.
  long points = 0;
  std::string output;  // empty: the name the run builds
  // Null makes the run write BMP, which is why the BMP cases leave it unset.
  const platform::ImageEncoder* encoder = nullptr;
  platform::EncodeOptions options;
  bool progress = false;

  std::vector<std::string> messages;
  std::vector<int> mixedRows;

  platform::Surface* ClientSurface() override { return surface; }
  platform::Rect ClientRect() override { return {0, 0, 542, 275}; }
  void PreviewPointsDrawn(long count) override { points += count; }
  void Redraw() override {}
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  platform::WindowHandle Window() override { return 0; }
  // Counts of other stages are dropped, so mixedRows holds one series that can be checked for
  // order. If it is empty, mixing never reported a row.
  void Progress(MixStage stage, int done, int) override {
    if (stage == MixStage::kMixing) mixedRows.push_back(done);
  }
  // Takes the fields as they are at the call, so changing the host afterwards has no effect on the
  // request. Auto-orientation keeps its default here; the test that needs it sets it on the
  // returned copy.
  MixRequest Request() const {
    MixRequest request;
    request.mode = mode;
    request.outputPath = output;
    request.encoder = encoder;
    request.encodeOptions = options;
    request.progress = progress;
    return request;
  }
};

// The runs on paths, as a front end calls them.
MixOutcome Whole(RecordingHost& host, const std::vector<std::string>& paths) {
  return RunMix(host, host.Request(), ProbeMixFiles(paths));
}
// Probes the files just as Whole does and differs only in the run it calls, so a difference in the
// output comes from the run.
MixOutcome Streamed(RecordingHost& host, const std::vector<std::string>& paths) {
  return RunStreamMix(host, host.Request(), ProbeMixFiles(paths));
}

// A file that cannot be opened reads as empty, and two such files would compare equal.
// ExpectSameOutput therefore asserts that both runs ended in kWritten before it compares their
// bytes.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Throws where no encoder is found, because a reference cannot be null; gtest reports the
// exception as a failure of the running test.
const platform::ImageEncoder& EncoderFor(const std::string& mime) {
  const platform::ImageEncoder* encoder = platform::FindImageEncoder(mime);
  if (encoder == nullptr) throw std::runtime_error("no encoder " + mime);
  return *encoder;
}

class StreamMixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the name must be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/stream_mix_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override {
    // With an error code passed in, remove_all does not throw on a file system error, so clean-up
    // trouble does not fail a test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A picture with colours that often tie, so the order of inputs matters.
  std::string Make(const std::string& name, int width, int height, bool alpha = false) {
    // The picture depends on the name, the size and the alpha flag alone, so the same arguments
    // give the same pixels throughout a test run.
    std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(width, height);
    // With seven levels to choose from, two inputs agree on a channel in roughly one pixel out of
    // seven.
    static const uint32_t kLevels[] = {0, 64, 100, 128, 156, 192, 255};
    uint32_t h = static_cast<uint32_t>(std::hash<std::string>()(name));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Unsigned arithmetic wraps at 2^32, which the generator relies on. Its lowest bits repeat
        // quickly (bit 0 flips on every step, as multiplier and increment are odd), and the
        // channels are taken from bit 3 upwards.
        h = h * 1664525u + 1013904223u;
        const uint32_t a = alpha ? kLevels[(h >> 3) % 7] : 255;
        image->SetPixel(x, y,
                        a << 24 | kLevels[(h >> 8) % 7] << 16 | kLevels[(h >> 14) % 7] << 8 |
                            kLevels[(h >> 20) % 7]);
      }
    }
    // The extension alone picks the format; a name with any other extension is written as PNG.
    const std::string ext = fs::path(name).extension().string();
    const char* mime = ext == ".jpg"    ? "image/jpeg"
                       : ext == ".tif"  ? "image/tiff"
                       : ext == ".bmp"  ? "image/bmp"
                       : ext == ".webp" ? "image/webp"
                                        : "image/png";
    const std::string path = (root_ / name).string();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_TRUE(platform::EncodeImageFile(*image, path, EncoderFor(mime)));
    return path;
  }

  // An opaque 16-bit picture of noise.
  std::string MakeDeep(const std::string& name, int width, int height, uint32_t seed) {
    const std::string path = (root_ / name).string();
    const char* mime = fs::path(name).extension() == ".tif" ? "image/tiff" : "image/png";
    test_support::WriteDeepNoise(path, mime, width, height, seed);
    return path;
  }

  // Fixtures are read where they lie, unlike the pictures from Make, which are written below
  // root_.
  static std::string Fixture(const std::string& name) {
    return (fs::path(QUILLMERE_FIXTURES) / "images" / name).string();
  }

  // Both runs on the same inputs into two files; true when both wrote the same bytes.
  void ExpectSameOutput(const std::vector<std::string>& inputs, const std::string& ext = "bmp",
                        const platform::EncodeOptions& options = {}) {
    // Stays null for "bmp", and so selects the BMP writer.
    const platform::ImageEncoder* encoder = nullptr;
    if (ext == "png") encoder = &EncoderFor("image/png");
    if (ext == "jpg") encoder = &EncoderFor("image/jpeg");
    if (ext == "tif") encoder = &EncoderFor("image/tiff");
    if (ext == "webp") encoder = &EncoderFor("image/webp");
    // Each mode runs the whole-picture mix first as the reference, then the streaming mix on the
    // same paths. A failed ASSERT leaves this helper only: the remaining modes are skipped, but
    // the calling test goes on with its next case.
    for (int mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(inputs.size()) +
                   " inputs, " + ext);
      RecordingHost whole;
      whole.mode = mode;
      whole.encoder = encoder;
      whole.options = options;
      whole.output = (root_ / ("whole." + ext)).string();
      const MixOutcome a = Whole(whole, inputs);
      ASSERT_EQ(a.result, MixOutcome::Result::kWritten) << a.detail;

      RecordingHost stream;
      stream.mode = mode;
      stream.encoder = encoder;
      stream.options = options;
      // Only the streaming run reports progress. The check on mixedRows below needs it, and the
      // byte comparison shows at the same time that reporting does not alter the file.
      stream.progress = true;
      stream.output = (root_ / ("stream." + ext)).string();
      const MixOutcome b = Streamed(stream, inputs);
      ASSERT_EQ(b.result, MixOutcome::Result::kWritten) << b.detail;
      EXPECT_EQ(b.outputPath, stream.output);
      EXPECT_TRUE(stream.messages.empty());
      // Compared inside EXPECT_TRUE, so a mismatch prints just the failed condition and not the
      // contents of two image files.
      EXPECT_TRUE(ReadAll(a.outputPath) == ReadAll(b.outputPath));
      ASSERT_FALSE(stream.mixedRows.empty());
      // Equal neighbours pass; what is refused is a row count that goes back.
      EXPECT_TRUE(std::is_sorted(stream.mixedRows.begin(), stream.mixedRows.end()));
    }
  }

  fs::path root_;
};

TEST_F(StreamMixTest, SameBytesAsTheMixRun) {
  // Made once because two cases share it: beside a 1 x 1 picture, and given twice, where one path
  // has to be read as two separate inputs.
  const std::string big = Make("big.jpg", 300, 200);
  const struct {
    const char* what;
    std::vector<std::string> inputs;
  } cases[] = {
      {"sizes and formats",
       {Make("a.jpg", 61, 37), Make("b.png", 23, 70, true), Fixture("gif_animated.gif"),
        Make("c.tif", 40, 41, true)}},
      {"a progressive JPEG among baseline ones",
       {Make("d.jpg", 50, 50), Fixture("jpeg_gray_progressive.jpg"), Make("e.jpg", 80, 20)}},
      {"alpha",
       {Fixture("png_transparent.png"), Make("f.png", 30, 30, true), Make("g.bmp", 9, 90)}},
      {"1 x 1 beside a large one", {Make("h.png", 1, 1), big}},
      {"one input twice", {big, big}},
      {"other fixtures",
       {Fixture("jpeg_cmyk.jpg"), Fixture("png_palette_trns.png"), Fixture("webp_lossy.webp"),
        Fixture("tiff_rgb16_tiled.tif"), Fixture("png_gray_alpha16_interlaced.png")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameOutput(c.inputs);
  }
}

TEST_F(StreamMixTest, ThreeHundredTinyInputs) {
  std::vector<std::string> inputs;
  // Widths run from 3 to 9 and heights from 2 to 6. For i = 8 the input is t8.png, 3 + 1 = 4 wide
  // and 2 + 3 = 5 high, with alpha because 8 is divisible by 4.
  for (int i = 0; i < 300; ++i) {
    inputs.push_back(Make("t" + std::to_string(i) + (i % 3 == 0 ? ".jpg" : ".png"), 3 + i % 7,
                          2 + i % 5, i % 4 == 0));
  }
  ExpectSameOutput(inputs);
}

TEST_F(StreamMixTest, OtherOutputFormats) {
  const std::vector<std::string> inputs = {Make("a.jpg", 61, 37), Make("b.png", 23, 70, true)};
  // With a quality and a colour profile too: the same bytes as the whole-picture encoder's.
  platform::EncodeOptions options;
  options.quality = 70;
  options.iccProfile.assign(700, 0);
  // The profile is a plain byte pattern: index 37 gives 259, cut to 3. Both runs must accept it as
  // it stands, since each has to end in kWritten.
  for (size_t i = 0; i < options.iccProfile.size(); ++i) {
    options.iccProfile[i] = static_cast<uint8_t>(i * 7);
  }
  for (const char* ext : {"png", "jpg", "tif", "webp"}) {
    SCOPED_TRACE(ext);
    ExpectSameOutput(inputs, ext);
    ExpectSameOutput(inputs, ext, options);
  }
  // Several bands, each of several compression jobs; a writer that falls behind takes more
  // than one band at a time.
  const std::vector<std::string> tall = {Make("c.jpg", 1200, 1000), Make("d.png", 1100, 990)};
  for (const char* ext : {"png", "tif"}) {
    SCOPED_TRACE(std::string("tall ") + ext);
    ExpectSameOutput(tall, ext);
  }
}

TEST_F(StreamMixTest, FailingInputsAmongManyWriteNothing) {
  std::vector<std::string> inputs;
  // Twelve good inputs, three of which are then replaced, each by a different kind of failure. The
  // others must still be reported as ok.
  for (int i = 0; i < 12; ++i) inputs.push_back(Make("m" + std::to_string(i) + ".jpg", 40, 30));
  inputs[3] = Fixture("text_file.jpg");
  inputs[7] = Fixture("jpeg_truncated.jpg");  // fails only part of the way down
  inputs[9] = Fixture("png_truncated.png");
  RecordingHost host;
  host.output = (root_ / "out.bmp").string();
  const MixOutcome outcome = Streamed(host, inputs);
  // One message for the whole run, however many inputs failed; the reasons for each input are in
  // the outcome, at the index of that input.
  EXPECT_EQ(host.messages, std::vector<std::string>{kFailedMessage});
  EXPECT_EQ(outcome.result, MixOutcome::Result::kFailed);
  EXPECT_FALSE(fs::exists(host.output));
  ASSERT_EQ(outcome.inputs.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome.inputs[i].ok, i != 3 && i != 7 && i != 9);
  }
  EXPECT_EQ(outcome.inputs[3].reason, "not an image file");
  EXPECT_EQ(outcome.inputs[7].reason, "truncated JPEG data");
  EXPECT_EQ(outcome.inputs[9].reason, "truncated PNG data");

  // A truncated input alone among good ones, found only while streaming.
  RecordingHost late;
  // The same output path can be used again because the run above left no file there; the last
  // check of the test then covers both runs.
  late.output = host.output;
  // The bad input stands between two good ones, so a failure charged to a neighbour would show.
  const MixOutcome lateOutcome = Streamed(late, {inputs[0], inputs[7], inputs[1]});
  EXPECT_EQ(late.messages, std::vector<std::string>{kFailedMessage});
  ASSERT_EQ(lateOutcome.inputs.size(), 3u);
  EXPECT_EQ(lateOutcome.inputs[1].reason, "truncated JPEG data");
  EXPECT_TRUE(lateOutcome.inputs[0].ok && lateOutcome.inputs[2].ok);
  EXPECT_FALSE(fs::exists(host.output));
}

TEST_F(StreamMixTest, ThePreviewGetsTheSamePoints) {
  const std::vector<std::string> inputs = {Make("a.png", 700, 300), Make("b.jpg", 390, 610)};
  // Index 0 holds the whole-picture run and index 1 the streaming run.
  std::vector<platform::ColorRef> shown[2];
  long points[2] = {};
  for (int pass = 0; pass < 2; ++pass) {
    // The size matches RecordingHost::ClientRect, so the area the run draws into is the area read
    // back below.
    std::unique_ptr<platform::Bitmap> bitmap = platform::Bitmap::CreateCompatible(542, 275);
    ASSERT_TRUE(bitmap);
    platform::Surface surface;
    // The surface borrows the bitmap. It is declared after it and thus destroyed first.
    surface.SelectBitmap(bitmap.get());
    // A background that is not black makes a pixel left undrawn differ from one drawn black.
    surface.FillSolidRect({0, 0, 542, 275}, 0x00ABCDEF);
    RecordingHost host;
    host.mode = 3;
    host.surface = &surface;
    host.output = (root_ / "out.bmp").string();
    const MixOutcome outcome = pass == 0 ? Whole(host, inputs) : Streamed(host, inputs);
    ASSERT_EQ(outcome.result, MixOutcome::Result::kWritten) << outcome.detail;
    points[pass] = host.points;
    // Reads back all 542 x 275 = 149050 pixels, drawn or not, so a stray point shows as well as a
    // missing one.
    for (int y = 0; y < 275; ++y) {
      for (int x = 0; x < 542; ++x) shown[pass].push_back(surface.GetPixel(x, y));
    }
  }
  EXPECT_EQ(points[0], points[1]);
  EXPECT_TRUE(shown[0] == shown[1]);
}

TEST_F(StreamMixTest, ManyInputsRaiseTheOpenFileLimitOrSayWhy) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 100; ++i) inputs.push_back(Make("n" + std::to_string(i) + ".jpg", 4, 3));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a finite hard limit below 200, raising the soft limit might not leave room for 100 inputs
  // and the descriptors already open.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 200) GTEST_SKIP() << "hard limit";

  // A low soft limit is raised to the hard one.
  rlimit low = saved;
  // Fewer than the 100 inputs, and the hard limit is left alone, so the run has room to raise the
  // soft limit.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  RecordingHost host;
  host.output = (root_ / "many.bmp").string();
  const MixOutcome outcome = Streamed(host, inputs);
  // Put back before the checks, as the limit belongs to the process and would carry over into
  // later tests.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(outcome.result, MixOutcome::Result::kWritten) << outcome.detail;

  // A hard limit too low for the inputs: a clear reason, nothing opened. In a child process,
  // since a lowered hard limit cannot be raised again without privileges; the headers are read
  // here first, as the child of a threaded process must start no threads.
  const std::vector<MixFile> probed = ProbeMixFiles(inputs);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit tight{64, 64};
    setrlimit(RLIMIT_NOFILE, &tight);
    RecordingHost h;
    h.output = (root_ / "never.bmp").string();
    const MixOutcome o = RunStreamMix(h, h.Request(), probed);
    // The text must start with the reason (position 0), and the empty input list shows that the
    // run stopped before it took up any input.
    const bool said = o.result == MixOutcome::Result::kFailed &&
                      o.detail.find("too many inputs: 100 files") == 0 && o.inputs.empty();
    // _exit skips destructors and exit handlers, so the child does not remove the directory the
    // parent still uses. The exit status carries the verdict, since assertions that fail in the
    // child would not reach the parent's results.
    _exit(said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so WIFEXITED is checked first and a crash
  // counts as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(root_ / "never.bmp"));
}

// The window holds a drop whole while it fits in half the run's memory budget, judged from the
// headers; a WebP's size is not read up front, so its length stands for it.
TEST_F(StreamMixTest, DropsThatDoNotFitComfortablyAreStreamed) {
  const std::vector<std::string> drop = {Make("a.png", 100, 50), Make("b.jpg", 80, 90),
                                         Make("c.webp", 20, 20)};
  // Decoded: 100 x 50 and 80 x 90 at 4 bytes a pixel, the WebP's length x 16, then the largest
  // input again and the output (100 x 90) at 7 bytes a pixel.
  struct Case {
    uint64_t budget;
    bool fits;
  } cases[] = {{uint64_t{1} << 30, true}, {2 * 40000, false}, {2 * 400000, true}};
  // The sum is 20000 + 28800 + 28800 + 63000 = 140600 bytes plus the WebP's share. Half the budget
  // is 40000 in the second case, which is too little, and 400000 in the third, which is enough
  // while the WebP file stays below about 16 KB.
  for (const Case& c : cases) {
    platform::SetMemoryBudget(c.budget);
    EXPECT_EQ(FilesFitInMemory(ProbeMixFiles(drop)), c.fits) << c.budget;
  }
  platform::SetMemoryBudget(0);
}

// What a run must hold whole is counted before anything is decoded: the output of a format
// without a row encoder (WebP), and every input when one must be turned upright. Streamed to a
// format with one, the same inputs fit a budget far below one decoded picture.
TEST_F(StreamMixTest, WhatIsHeldWholeIsCountedBeforeDecoding) {
  const std::string a = Make("a.png", 300, 200);
  const std::string b = Make("b.jpg", 300, 200);
  const std::string turned = (root_ / "turned.jpg").string();
  {
    std::ifstream in(b, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a run reads it. EXIF orientation 6 asks for a quarter turn: an upright row is then a column
    // of the stored picture, which cannot be had from a band of stored rows.
    std::ofstream(turned, std::ios::binary) << test_support::WithExifOrientation(bytes, 6);
  }
  struct Case {
    const char* ext;
    bool autoOrient;
    std::vector<std::string> inputs;
    bool fits;
  };
  const Case cases[] = {
      {"png", false, {a, b}, true},      {"jpg", false, {a, b}, true},
      {"tif", false, {a, b}, true},      {"bmp", false, {a, b}, true},
      {"webp", false, {a, b}, false},    {"png", true, {a, b}, true},
      {"png", true, {a, turned}, false}, {"png", false, {a, turned}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + (c.autoOrient ? " upright " : " ") + c.inputs.back());
    RecordingHost host;
    host.encoder = platform::FindImageEncoder(c.ext, platform::EncoderName::kFormat);
    // BMP goes through the run's own writer, chosen by a null encoder, whatever the lookup
    // returned.
    if (std::string(c.ext) == "bmp") host.encoder = nullptr;
    host.output = (root_ / (std::string("out.") + c.ext)).string();
    host.progress = true;
    MixRequest request = host.Request();
    request.autoOrient = c.autoOrient;
    // A tenth of one 300 x 200 picture decoded: bands fit, a held picture does not.
    platform::SetMemoryBudget(300 * 200 * 4 / 10);
    const MixOutcome outcome = RunStreamMix(host, request, ProbeMixFiles(c.inputs));
    // Reset before the checks, so neither the continue below nor a failed check leaves the small
    // budget in force.
    platform::SetMemoryBudget(0);
    if (c.fits) {
      EXPECT_EQ(outcome.result, MixOutcome::Result::kWritten) << outcome.detail;
      // Several cases write out.png, and a later one expects that file to be absent, so a file
      // left here would make it fail.
      fs::remove(host.output);
      continue;
    }
    EXPECT_EQ(outcome.result, MixOutcome::Result::kFailed);
    // 300 x 200 x 4 / 10 is 24000 bytes, and 24000 / 1024 = 23.4 KiB.
    EXPECT_NE(outcome.detail.find("more than the memory budget of 23.4 KiB"), std::string::npos)
        << outcome.detail;
    EXPECT_TRUE(outcome.inputs.empty());  // nothing was opened
    EXPECT_TRUE(host.mixedRows.empty());
    EXPECT_FALSE(fs::exists(host.output));
  }
}

TEST_F(StreamMixTest, FewerThanTwoFiles) {
  RecordingHost host;
  Streamed(host, {Make("a.png", 2, 2)});
  EXPECT_EQ(host.messages, std::vector<std::string>{kNeedTwoFilesMessage});
}

TEST_F(StreamMixTest, FullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  const std::vector<std::string> inputs = {Make("a.jpg", 400, 300), Make("b.png", 380, 310)};
  const struct {
    const char* name;
    const char* mime;  // null: the BMP writer
  } outputs[] = {{"mix.bmp", nullptr},
                 {"mix.png", "image/png"},
                 {"mix.jpg", "image/jpeg"},
                 {"mix.tif", "image/tiff"}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    const fs::path out = root_ / "out" / o.name;
    fs::create_directories(out.parent_path());
    // Closed at the end of the statement, so "old" is on disk before the run starts.
    std::ofstream(out) << "old";

    RecordingHost host;
    host.output = out.string();
    host.encoder = o.mime ? &EncoderFor(o.mime) : nullptr;
    MixOutcome outcome;
    {
      // The limit lasts as long as this object. The block ends it before the checks, so that they
      // and the next output work without it.
      const test_support::FileSizeLimit full(4096);
      ASSERT_TRUE(full.Ok());
      outcome = Streamed(host, inputs);
    }

    EXPECT_EQ(host.messages, std::vector<std::string>{kFailedMessage});
    // rfind with position 0 looks at the start only, so this asks whether the detail begins with
    // the output path.
    EXPECT_EQ(outcome.detail.rfind(out.string() + ": ", 0), 0u) << outcome.detail;
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "old");
    // Counts the directory entries. The old file alone gives 1; a temporary left behind would make
    // it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()),
              1);
    // The four outputs share one directory, so this file has to go or the next count would be 2.
    fs::remove(out);
  }
}

}  // namespace

namespace {

struct DeepPicture {
  std::vector<uint64_t> pixels;
  int width = 0;
  int height = 0;
  const uint64_t* Row(int y) const { return pixels.data() + static_cast<size_t>(y) * width; }
};

DeepPicture ReadDeep(const std::string& path) {
  DeepPicture picture;
  picture.pixels = test_support::ReadDeepPicture(path, &picture.width, &picture.height);
  return picture;
}

// The lights and darks of a run read at 16 bits, and the size of the mix.
struct DeepStack {
  std::vector<DeepPicture> lights;
  std::vector<DeepPicture> darks;
  int width = 0;
  int height = 0;
};
DeepStack ReadStack(const std::vector<std::string>& lights, const std::vector<std::string>& darks) {
  DeepStack stack;
  for (const std::string& path : lights) {
    stack.lights.push_back(ReadDeep(path));
    stack.width = std::max(stack.width, stack.lights.back().width);
    stack.height = std::max(stack.height, stack.lights.back().height);
  }
  for (const std::string& path : darks) stack.darks.push_back(ReadDeep(path));
  return stack;
}

// The picture at path is want (width x height at 16 bits): at 16 bits when deep, else each
// sample / 257, rounded down, at 8.
void ExpectPicture(const std::string& path, bool deep, const std::vector<uint64_t>& want, int width,
                   int height) {
  SCOPED_TRACE(path);
  if (deep) {
    const DeepPicture got = ReadDeep(path);
    ASSERT_EQ(got.width, width);
    ASSERT_EQ(got.height, height);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got.pixels[i], want[i]) << i % width << "," << i / width;
    }
    return;
  }
  uint64_t size = 0;
  EXPECT_EQ(platform::ProbeImageFile(path, &size)->sampleBits, 8);
  std::unique_ptr<platform::ArgbImage> got = platform::DecodeImageFile(path);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->Width(), width);
  ASSERT_EQ(got->Height(), height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      ASSERT_EQ(got->Row(y)[x], platform::NarrowPixel(want[static_cast<size_t>(y) * width + x]))
          << x << "," << y;
    }
  }
}

// The 16-bit run's output, mixed from whole rows: the master dark of darks taken off every
// light, then the mode, or the fading trail with fadeWeight.
std::vector<uint64_t> DeepReference(const std::vector<DeepPicture>& lights,
                                    const std::vector<DeepPicture>& darks, const MixRule& rule,
                                    uint32_t fadeWeight, int width, int height) {
  std::vector<uint64_t> out(static_cast<size_t>(width) * height);
  const DeepMixRowKernel kernel(rule, lights.size());
  std::vector<std::vector<uint64_t>> less(lights.size());
  std::vector<uint64_t> master(static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    uint64_t* row = out.data() + static_cast<size_t>(y) * width;
    std::vector<mix_detail::DeepRowSource> sources;
    for (size_t i = 0; i < lights.size(); ++i) {
      const int reach = y < lights[i].height ? lights[i].width : 0;
      const uint64_t* from = reach > 0 ? lights[i].Row(y) : nullptr;
      if (!darks.empty()) {
        std::vector<const uint64_t*> darkRows;
        for (const DeepPicture& d : darks) darkRows.push_back(d.Row(y));
        DeepMasterDark(darks.size()).Row(darkRows.data(), master.data(), width);
        less[i].resize(static_cast<size_t>(width));
        SubtractDeepDarkRow(from, master.data(), less[i].data(), width);
        from = less[i].data();
      }
      if (fadeWeight != 0) {
        if (i == 0) std::fill_n(row, width, 0);
        mix_detail::FadeDeepAdd(row, width, from, reach, fadeWeight, rule.mode == kLightenMix);
      } else if (reach > 0) {
        sources.push_back({from, reach});
      }
    }
    if (fadeWeight != 0) {
      for (int x = 0; x < width; ++x) row[x] |= 0xFFFF000000000000ull;
      continue;
    }
    std::vector<const uint64_t*> scratch(sources.size() + 1);
    kernel.MixRow(sources.data(), sources.size(), scratch.data(), row, width);
  }
  return out;
}

}  // namespace

// At 16 bits the pipeline gives what the 16-bit kernel gives on whole rows: 16-bit inputs and
// 8-bit ones (widened where they are mixed) of several sizes, wide enough for several pieces of
// columns and tall enough for several bands, in every mode, with darks and as fading trails;
// to a 16-bit TIFF, and to an 8-bit PNG of each sample / 257, rounded down. d1.tif's rows are
// long enough for the 16-bit inputs to hold more, shorter bands, in more bands than the
// pipeline has slots.
TEST_F(StreamMixTest, SixteenBitRunsEqualTheDeepKernelOnWholeRows) {
  const std::vector<std::string> ragged = {
      MakeDeep("d1.tif", 2000, 300, 1), Make("e1.png", 1300, 280, true),
      MakeDeep("d2.png", 1400, 310, 2), Make("e2.jpg", 1500, 200)};
  const std::vector<std::string> lights = {MakeDeep("l1.tif", 1100, 150, 3),
                                           Make("l2.png", 1100, 150),
                                           MakeDeep("l3.png", 1100, 150, 4)};
  const std::vector<std::string> darks = {Make("k1.png", 1100, 150),
                                          MakeDeep("k2.tif", 1100, 150, 5)};
  struct Case {
    std::vector<std::string> inputs;
    std::vector<std::string> darks;
    int mode;
    uint32_t fadeWeight;
  };
  std::vector<Case> cases;
  for (int mode = 0; mode < 8; ++mode) cases.push_back({ragged, {}, mode, 0});
  for (int mode : {0, 2, 4}) cases.push_back({lights, darks, mode, 0});
  cases.push_back({ragged, {}, kMaximumMix, 40000});
  cases.push_back({ragged, {}, kLightenMix, 65000});
  cases.push_back({lights, darks, kLightenMix, 30000});
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", fade " + std::to_string(c.fadeWeight) +
                 ", " + std::to_string(c.darks.size()) + " darks");
    const DeepStack stack = ReadStack(c.inputs, c.darks);
    const int width = stack.width, height = stack.height;
    const std::vector<uint64_t> want =
        DeepReference(stack.lights, stack.darks, MixRule{c.mode, 300}, c.fadeWeight, width, height);
    for (const char* ext : {"tif", "png"}) {
      SCOPED_TRACE(ext);
      RecordingHost host;
      host.mode = c.mode;
      host.progress = true;
      host.encoder = platform::FindImageEncoder(ext, platform::EncoderName::kFormat);
      host.output = (root_ / (std::string("deep.") + ext)).string();
      MixRequest request = host.Request();
      request.depth = std::string(ext) == "tif" ? 0 : 8;
      request.fadeWeight = c.fadeWeight;
      request.calibration.darks = c.darks;
      const MixOutcome outcome = RunStreamMix(host, request, ProbeMixFiles(c.inputs));
      ASSERT_EQ(outcome.result, MixOutcome::Result::kWritten) << outcome.detail;
      ASSERT_TRUE(std::is_sorted(host.mixedRows.begin(), host.mixedRows.end()));
      ASSERT_EQ(host.mixedRows.back(), height);
      ExpectPicture(host.output, std::string(ext) == "tif", want, width, height);
    }
  }
}

// Frames of a 16-bit run: after each input, what DeepPrefixRow gives on whole rows; 16-bit when
// their format holds 16 bits and the depth asks for it (16, or the default with a 16-bit input),
// else each sample / 257, rounded down. The final output follows its own depth.
TEST_F(StreamMixTest, SixteenBitFramesEqualThePrefixResultsOnWholeRows) {
  const std::vector<std::string> ragged = {
      MakeDeep("d1.tif", 900, 300, 1), Make("e1.png", 700, 280, true),
      MakeDeep("d2.png", 800, 310, 2), Make("e2.jpg", 900, 200)};
  const std::vector<std::string> lights = {MakeDeep("l1.tif", 500, 150, 3),
                                           Make("l2.png", 500, 150)};
  const std::vector<std::string> darks = {Make("k1.png", 500, 150), MakeDeep("k2.tif", 500, 150, 5),
                                          Make("k3.png", 500, 150)};
  struct Case {
    std::vector<std::string> inputs;
    std::vector<std::string> darks;
    int mode;
    uint32_t fadeWeight;
    int depth;
    const char* output;  // its format
    const char* frames;  // theirs: null for BMP
    bool deepOutput;
    bool deepFrames;
  };
  const Case cases[] = {
      {ragged, {}, kMaximumMix, 0, 0, "tif", "png", true, true},
      {ragged, {}, kNormalMix, 0, 8, "png", "tif", false, false},
      {ragged, {}, kLightenMix, 45000, 16, "png", "tif", true, true},
      {ragged, {}, kMiddleMix, 0, 0, "tif", nullptr, true, false},
      {lights, darks, kMaximumMix, 0, 0, "png", "tif", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", depth " + std::to_string(c.depth) + ", " +
                 c.output + ", frames " + (c.frames ? c.frames : "bmp"));
    const DeepStack stack = ReadStack(c.inputs, c.darks);
    const std::vector<DeepPicture>& in = stack.lights;
    const std::vector<DeepPicture>& dk = stack.darks;
    const int width = stack.width, height = stack.height;
    // The results after each input, from whole rows.
    const mix_detail::PrefixMixer mixer(PrefixRule{c.mode, c.fadeWeight}, in.size());
    mix_detail::DeepPrefixRow prefix(mixer, width);
    std::vector<std::vector<uint64_t>> want(
        in.size(), std::vector<uint64_t>(static_cast<size_t>(width) * height));
    std::vector<uint64_t> master(static_cast<size_t>(width)), less(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
      if (!dk.empty()) {
        std::vector<const uint64_t*> rows;
        for (const DeepPicture& d : dk) rows.push_back(d.Row(y));
        DeepMasterDark(dk.size()).Row(rows.data(), master.data(), width);
      }
      prefix.Reset();
      for (size_t i = 0; i < in.size(); ++i) {
        if (y >= in[i].height) {
          prefix.Skip();
        } else if (dk.empty()) {
          prefix.Add(in[i].Row(y), in[i].width);
        } else {
          SubtractDeepDarkRow(in[i].Row(y), master.data(), less.data(), width);
          prefix.Add(less.data(), width);
        }
        prefix.Emit(want[i].data() + static_cast<size_t>(y) * width);
      }
    }

    RecordingHost host;
    host.mode = c.mode;
    host.encoder = platform::FindImageEncoder(c.output, platform::EncoderName::kFormat);
    host.output = (root_ / (std::string("final.") + c.output)).string();
    MixRequest request = host.Request();
    request.depth = c.depth;
    request.fadeWeight = c.fadeWeight;
    request.calibration.darks = c.darks;
    request.frames.folder = (root_ / "frames").string();
    request.frames.encoder =
        c.frames ? platform::FindImageEncoder(c.frames, platform::EncoderName::kFormat) : nullptr;
    const std::vector<MixFile> files = ProbeMixFiles(c.inputs);
    EXPECT_EQ(mix_detail::FramesDepth(request, files, ProbeMixFiles(c.darks)),
              c.deepFrames ? 16 : 8);
    const MixOutcome outcome = RunStreamMix(host, request, files);
    ASSERT_EQ(outcome.result, MixOutcome::Result::kWritten) << outcome.detail;
    ASSERT_EQ(outcome.frames.size(), in.size());
    for (size_t k = 0; k < in.size(); ++k) {
      ExpectPicture(outcome.frames[k], c.deepFrames, want[k], width, height);
    }
    ExpectPicture(host.output, c.deepOutput, want.back(), width, height);
    fs::remove_all(root_ / "frames");
  }
}
