// quillmere-mix's fading trails (--fade) and frame sequences (--frames), as a user runs them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/types.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

using Result = test_support::ProgramRun;

using Colour = std::function<uint32_t(int x, int y)>;

// The result is an int, so sums and comparisons of channels are signed: Ch(0x123456, 8) is 0x34.
int Ch(uint32_t p, int shift) {
  return static_cast<int>((p >> shift) & 0xFF);
}
// The parts aren't masked, so each must lie between 0 and 255; a larger one would spill into the
// next channel. The top byte stays 0, as in what Pixels returns.
uint32_t Rgb(int r, int g, int b) {
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
}

// Most checks here compare the program with itself: a frame of a sequence against a separate run
// on the first inputs. The helpers read files back from the folder the program ran in, so the
// comparison is between finished files.
class FramesFadeTest : public ::testing::Test {
 protected:
  // Runs the program in the work folder; with fileLimit, under that file-size limit.
  Result Run(std::vector<std::string> args, std::optional<rlim_t> fileLimit = std::nullopt) {
    // args is a copy, so the caller's list doesn't gain the program's path.
    args.insert(args.begin(), QUILLMERE_MIX_BIN);
    test_support::ProgramSetup setup;
    setup.dir = dir_.Path();
    setup.captures = captures_.Path();
    setup.fileLimit = fileLimit;
    return test_support::RunProgram(std::move(args), setup);
  }

  void Write(const std::string& name, int width, int height, const Colour& colour) {
    test_support::WritePng(dir_.Path() / name, width, height, colour);
  }

  // name's pixels, 0xRRGGBB, row by row from the top.
  std::vector<uint32_t> Pixels(const std::string& name) {
    std::unique_ptr<platform::ArgbImage> image = platform::DecodeImageFile(dir_.At(name));
    if (!image) {
      // ADD_FAILURE marks the test as failed without leaving it, and the empty list returned then
      // differs from any real picture.
      ADD_FAILURE() << name << ": " << platform::LastError();
      return {};
    }
    std::vector<uint32_t> pixels;
    for (int y = 0; y < image->Height(); ++y) {
      // Alpha is dropped, so that the values compare directly with those made by Rgb.
      for (int x = 0; x < image->Width(); ++x) pixels.push_back(image->Row(y)[x] & 0xFFFFFF);
    }
    return pixels;
  }

  // cut.png: the first half of name's bytes, a picture whose header reads but whose rows end
  // early; had a run decoded it, it would say so.
  void WriteCut(const std::string& name) {
    // Each call replaces cut.png, so a test has one damaged picture at a time.
    std::vector<uint8_t> bytes = test_support::ReadBytes(dir_.At(name));
    bytes.resize(bytes.size() / 2);
    test_support::WriteBytes((dir_.Path() / "cut.png").string(), bytes);
  }

  // Only the last part of each path is kept, and whatever lies in the folder is listed. Comparing
  // this set with the expected names therefore also shows a stray or half-written file.
  std::set<std::string> FilesIn(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path() / folder)) {
      names.insert(e.path().filename());
    }
    return names;
  }

  // n random inputs of w x h from a few levels (so that ties are common).
  std::vector<std::string> RandomInputs(int n, int w, int h, unsigned seed) {
    // The seed fixes the generator's sequence, so the noise doesn't change from one run of the
    // tests to the next.
    std::mt19937 rng(seed);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      const std::string name = "in" + std::to_string(i) + ".png";
      std::vector<uint32_t> pixels(static_cast<size_t>(w * h));
      // Red is one of 0, 85, 170 and 255 and green one of 0, 80, 160 and 240; blue takes any value
      // of a byte.
      for (uint32_t& p : pixels) p = Rgb(rng() % 4 * 85, rng() % 4 * 80, rng() % 256);
      Write(name, w, h, [&](int x, int y) { return pixels[static_cast<size_t>(y * w + x)]; });
      names.push_back(name);
    }
    return names;
  }

  platform::ImagingSession session_;
  test_support::TempDir dir_{"frames_fade_test"};
  test_support::TempDir captures_{"frames_fade_captures"};
};

TEST_F(FramesFadeTest, FramesAreTheMixesOfThePrefixesInEachMode) {
  const std::vector<std::string> inputs = RandomInputs(5, 13, 9, 1);
  for (const char* mode : {"normal", "minimum", "maximum", "middle"}) {
    // Each mode has its own folder, so a frame left by an earlier mode can't stand in for a
    // missing one.
    const std::string folder = std::string("frames-") + mode;
    std::vector<std::string> args = {"-m", mode, "--frames", folder, "-f", "png", "-o", "all.png"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Result r = Run(args);
    ASSERT_EQ(r.code, 0) << mode << ": " << r.err;
    std::set<std::string> expected;
    std::string printed;
    for (int k = 1; k <= 5; ++k) {
      // The frame number has four digits, and one digit after three zeros is enough for the five
      // frames here. The stem "all" comes from the -o name.
      const std::string frame = folder + "/all-000" + std::to_string(k) + ".png";
      expected.insert(fs::path(frame).filename());
      printed += frame + "\n";
      if (k == 1) {
        // The mix of a single picture is that picture, so frame 1 is compared with the input and
        // needs no run of its own.
        EXPECT_EQ(Pixels(frame), Pixels(inputs[0])) << mode;
        continue;
      }
      // The reference for frame k is an ordinary run on the first k inputs, without --frames.
      std::vector<std::string> prefix = {"-m", mode, "-o", "prefix.png"};
      prefix.insert(prefix.end(), inputs.begin(), inputs.begin() + k);
      ASSERT_EQ(Run(prefix).code, 0);
      EXPECT_EQ(Pixels(frame), Pixels("prefix.png")) << mode << " frame " << k;
    }
    EXPECT_EQ(FilesIn(folder), expected) << mode;
    // The program prints the frames in order and the output last, and nothing else.
    EXPECT_EQ(r.out, printed + "all.png\n");
    // The last frame covers all the inputs, so it has to equal the output itself.
    EXPECT_EQ(Pixels("all.png"), Pixels(folder + "/all-0005.png")) << mode;
  }
}

TEST_F(FramesFadeTest, FramesOfPicturesInManyBands) {
  // Tall enough for several bands, with the frames' writes staged a few bands at a time.
  const std::vector<std::string> inputs = RandomInputs(8, 200, 6000, 7);
  std::vector<std::string> args = {"-m", "normal", "--frames", "seq", "-f", "png", "-o", "all.png"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const Result r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // Two frames are checked: the last against the output of the same run, and the third, from the
  // middle of the sequence, against a run on three inputs.
  EXPECT_EQ(Pixels("seq/all-0008.png"), Pixels("all.png"));
  std::vector<std::string> prefix = {"-m", "normal", "-o", "prefix.png"};
  prefix.insert(prefix.end(), inputs.begin(), inputs.begin() + 3);
  ASSERT_EQ(Run(prefix).code, 0);
  EXPECT_EQ(Pixels("seq/all-0003.png"), Pixels("prefix.png"));
}

TEST_F(FramesFadeTest, FramesOnlyAreJpegByDefaultNamedAfterTheOutput) {
  const std::vector<std::string> inputs = RandomInputs(3, 8, 8, 2);
  // Neither -f nor -o is given, so both the format and the stem of the names are the program's
  // defaults. Neither level of new/deeper exists yet.
  const Result r = Run({"--frames", "new/deeper", "--frames-only", "-m", "lighten", inputs[0],
                        inputs[1], inputs[2]});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(FilesIn("new/deeper"),
            (std::set<std::string>{"in0-in1-in2-Mix-0001.jpg", "in0-in1-in2-Mix-0002.jpg",
                                   "in0-in1-in2-Mix-0003.jpg"}));
  EXPECT_FALSE(fs::exists(dir_.Path() / "in0-in1-in2-Mix.bmp"));
  for (const auto& e : fs::directory_iterator(dir_.Path() / "new/deeper")) {
    // JPEG loses detail, so only the size in the header is checked, not the pixels.
    EXPECT_EQ(platform::ProbeImageFile(e.path().string(), nullptr)->width, 8);
  }
}

// The recurrence written out: acc(1) = frame 1; then each channel of acc times w, shifted
// right by 16, against the next frame.
std::vector<uint32_t> FadeReference(const std::vector<std::vector<uint32_t>>& frames, bool lighten,
                                    uint32_t w) {
  // The first frame enters unfaded; a frame is faded once for each later frame, so with n frames
  // it is faded n - 1 times.
  std::vector<uint32_t> acc = frames[0];
  for (size_t k = 1; k < frames.size(); ++k) {
    for (size_t i = 0; i < acc.size(); ++i) {
      // The fade is a whole number w over 65536, and the shift rounds down: 200 with w = 32768
      // gives 100, and 255 with w = 62259 gives 242. With w = 7 even 255 falls to 0 at once.
      const uint32_t f =
          Rgb(Ch(acc[i], 16) * w >> 16, Ch(acc[i], 8) * w >> 16, Ch(acc[i], 0) * w >> 16);
      const uint32_t p = frames[k][i];
      const auto sum = [](uint32_t q) { return Ch(q, 0) + Ch(q, 8) + Ch(q, 16); };
      // Lighten takes the larger value in each channel, so a result can mix two frames. The other
      // branch picks a whole pixel by its sum, and needs a strictly greater sum to replace the
      // faded one.
      acc[i] = lighten           ? Rgb(std::max(Ch(f, 16), Ch(p, 16)), std::max(Ch(f, 8), Ch(p, 8)),
                                       std::max(Ch(f, 0), Ch(p, 0)))
               : sum(p) > sum(f) ? p
                                 : f;
    }
  }
  return acc;
}

TEST_F(FramesFadeTest, FadeFollowsTheRecurrence) {
  std::vector<std::string> inputs = RandomInputs(6, 11, 7, 3);
  // At (0, 0): (200, 100, 0) faded by 0.5 is (100, 50, 0), of the same sum as the next frame's
  // (0, 50, 100); the faded older pixel wins.
  std::vector<std::vector<uint32_t>> frames;
  // The expected values start from the pixels read back from the files, the same ones the program
  // is given.
  for (const std::string& name : inputs) frames.push_back(Pixels(name));
  for (int i : {0, 1}) {
    // The pixel is changed in the list and the file is then rewritten from that list, so the
    // reference and the program see the same tie.
    frames[i][0] = i == 0 ? Rgb(200, 100, 0) : Rgb(0, 50, 100);
    Write(inputs[i], 11, 7,
          [&](int x, int y) { return frames[i][static_cast<size_t>(y * 11 + x)]; });
  }
  // w is the fade times 65536, rounded to the nearest whole number: 0.9 gives 58982.4, so 58982,
  // and 0.0001 gives 6.55, so 7. Rounding down would make the last one 6.
  struct Case {
    const char* mode;
    const char* fade;
    uint32_t w;
  };
  // The fades include one written without its leading zero and one with four decimals, close to
  // the lower limit.
  for (const Case& c : {Case{"maximum", "0.5", 32768}, Case{"maximum", "0.9", 58982},
                        Case{"lighten", ".95", 62259}, Case{"lighten", "0.0001", 7}}) {
    std::vector<std::string> args = {"-m", c.mode, "--fade", c.fade, "-o", "fade.png"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<uint32_t> expected =
        FadeReference(frames, std::string(c.mode) == "lighten", c.w);
    EXPECT_EQ(Pixels("fade.png"), expected) << c.mode << " " << c.fade;
  }
  // The frame sequence with a fade is acc(1) .. acc(n).
  std::vector<std::string> args = {"-m",  "maximum",       "--fade", "0.5", "--frames",
                                   "seq", "--frames-only", "-f",     "png"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  ASSERT_EQ(Run(args).code, 0);
  for (size_t k = 1; k <= frames.size(); ++k) {
    // acc(k) depends on the first k frames alone, so the reference on a prefix is what frame k
    // must show.
    const std::vector<std::vector<uint32_t>> prefix(frames.begin(), frames.begin() + k);
    EXPECT_EQ(Pixels("seq/in0-in1-in2-in3-in4-in5-Mix-000" + std::to_string(k) + ".png"),
              FadeReference(prefix, false, 32768))
        << k;
  }
  // The tie is pinned by its value as well: both pixels sum to 150, and the faded (100, 50, 0)
  // stays. The reference alone could be wrong in the same way as the program.
  EXPECT_EQ(Pixels("seq/in0-in1-in2-in3-in4-in5-Mix-0002.png")[0], Rgb(100, 50, 0));
}

TEST_F(FramesFadeTest, UsageErrors) {
  const std::vector<std::string> inputs = RandomInputs(2, 4, 4, 4);
  // The two inputs added to each case are good pictures, so only the options can be refused. A
  // fade needs a mode that takes it, a value strictly between 0 and 1 and at most four decimals; a
  // sequence is refused for median and sigma-clip, and --frames-only needs --frames.
  const std::vector<std::vector<std::string>> cases = {
      {"--fade", "0.5"},
      {"-m", "normal", "--fade", "0.5"},
      {"-m", "minimum", "--fade", "0.5"},
      {"-m", "middle", "--fade", "0.5"},
      {"-m", "median", "--fade", "0.5"},
      {"-m", "darken", "--fade", "0.5"},
      {"-m", "max", "--fade", "0"},
      {"-m", "max", "--fade", "1"},
      {"-m", "max", "--fade", "0.0000"},
      {"-m", "max", "--fade", "0.12345"},
      {"-m", "max", "--fade", "1.5"},
      {"-m", "max", "--fade", "-0.5"},
      {"-m", "max", "--fade", "half"},
      {"-m", "median", "--frames", "f"},
      {"-m", "sigma-clip", "--frames", "f"},
      {"--frames-only"},
      {"--frames", "f", "--auto-orient"},
      // 16 bits a sample only in PNG and TIFF frames (JPEG by default), and outputs.
      {"--frames", "f", "--depth", "16", "-o", "x.png"},
      {"--frames", "f", "--frames-only", "--depth", "16"},
      {"--frames", "f", "--frames-only", "--depth", "16", "-f", "jpeg"},
      {"--frames", "f", "--frames-only", "--depth", "16", "-f", "bmp"},
      {"--frames", "f", "--frames-only", "--depth", "16", "-f", "webp"},
      {"--frames", "f", "--depth", "16", "-f", "png"},  // the output is a BMP
  };
  // args is taken by value, as the inputs are appended to it and the list of cases is const.
  for (std::vector<std::string> args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Result r = Run(args);
    EXPECT_EQ(r.code, 2) << shown << r.err;
    // A refused command line must leave nothing behind, neither the frames' folder nor the default
    // output.
    EXPECT_FALSE(fs::exists(dir_.Path() / "f")) << shown;
    EXPECT_FALSE(fs::exists(dir_.Path() / "in0-in1-Mix.bmp")) << shown;
  }
}

TEST_F(FramesFadeTest, AFolderThatCannotBeWrittenFailsBeforeDecoding) {
  const std::vector<std::string> inputs = RandomInputs(2, 40, 40, 5);
  { std::ofstream(dir_.Path() / "plain-file") << "x"; }
  // The second input is damaged, so its name in the error text would show that decoding had begun.
  WriteCut(inputs[1]);
  fs::create_directories(dir_.Path() / "locked");
  // The folder can be listed and entered but not written to.
  fs::permissions(dir_.Path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  for (const char* folder : {"plain-file", "locked", "plain-file/below"}) {
    if (std::string(folder) == "locked" && geteuid() == 0) continue;  // root writes there
    const Result r = Run({"--frames", folder, inputs[0], "cut.png"});
    EXPECT_EQ(r.code, 1) << folder;
    EXPECT_NE(r.err.find(folder), std::string::npos) << r.err;
    // The folder is named in the message and the damaged input isn't, which together show that the
    // folder was tried first.
    EXPECT_EQ(r.err.find("cut.png"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_.Path() / "in0-cut-Mix.bmp")) << folder;
  }
  // The permissions are put back so that the folder can be cleared away with the rest. The checks
  // in the loop are EXPECT, not ASSERT, so a failed one doesn't skip this line.
  fs::permissions(dir_.Path() / "locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir_.Path() / "locked"));
}

// A run that fails takes back the folders it made for its frames while no frame is in them;
// a folder that was there stays.
TEST_F(FramesFadeTest, AFailedRunRemovesTheEmptyFoldersItMade) {
  const std::vector<std::string> inputs = RandomInputs(2, 40, 40, 8);
  WriteCut(inputs[1]);
  fs::create_directories(dir_.Path() / "there");
  // The four folders are a new one, three new levels at once, a new one inside a folder that
  // exists, and the existing one itself.
  for (const char* folder : {"new", "new/deeper/still", "there/below", "there"}) {
    SCOPED_TRACE(folder);
    const Result r = Run({"--frames", folder, "-f", "png", inputs[0], "cut.png"});
    EXPECT_EQ(r.code, 1);
    // Unlike in the test before, the run has to get as far as the damaged input, past the making
    // of the folder; otherwise there would be nothing to take back.
    EXPECT_NE(r.err.find("cut.png"), std::string::npos) << r.err;  // it was decoded
    // Looking for the topmost name is enough: while any of new/deeper/still were left, new would
    // be there too.
    EXPECT_FALSE(fs::exists(dir_.Path() / "new"));
    EXPECT_TRUE(fs::is_directory(dir_.Path() / "there"));
    EXPECT_FALSE(fs::exists(dir_.Path() / "there/below"));
  }
}

// Frames wider than their format holds fail the run before any input is decoded (a damaged
// input's reason never appears), and before their folder is made.
TEST_F(FramesFadeTest, FramesTooLargeForTheirFormatFailBeforeDecoding) {
  const std::vector<std::string> inputs = RandomInputs(1, 4, 4, 9);
  // This picture is 64 rows high and wide.png only one, so the damaged copy gives the mix its
  // height: the messages say 70000 x 64.
  test_support::WritePng(dir_.Path() / "cut-whole.png", 64, 64, [](int x, int) { return x; });
  WriteCut("cut-whole.png");
  const struct {
    const char* format;
    int width;
    const char* reason;  // null: written
  } cases[] = {
      {"jpeg", 70000,
       "seq/wide-in0-cut-Mix-0001.jpg: a JPEG holds at most 65500 x 65500 pixels; the mix is "
       "70000 x 64"},
      {"webp", 20000,
       "seq/wide-in0-cut-Mix-0001.webp: a WebP holds at most 16383 x 16383 pixels; the mix is "
       "20000 x 64"},
      {"jpeg", 20000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + std::string(" ") + std::to_string(c.width));
    // One row keeps the picture small, while its width alone takes the mix past the format's
    // limit.
    test_support::WritePng(dir_.Path() / "wide.png", c.width, 1,
                           [](int, int) { return 0x102030u; });
    std::vector<std::string> args = {"--frames", "seq",      "--frames-only", "-f",
                                     c.format,   "wide.png", inputs[0]};
    // The damaged input is added only where the run must fail before decoding. The case that has
    // to succeed gets the two good pictures, hence two frames.
    if (c.reason != nullptr) args.push_back("cut.png");
    const Result r = Run(args);
    if (c.reason == nullptr) {
      EXPECT_EQ(r.code, 0) << r.err;
      // The failed cases before left no folder, so exactly the two new frames are in it. The width
      // of 20000 is too much for WebP but fits a JPEG.
      EXPECT_EQ(FilesIn("seq").size(), 2u);
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Failed !\n" + std::string(c.reason) + "\n");
    EXPECT_FALSE(fs::exists(dir_.Path() / "seq"));
  }
}

// 16-bit pictures of noise, of several sizes: name, format, width, height.
struct DeepInput {
  // The fields are filled in this order by the braces in the tests, so a new one belongs at the
  // end.
  const char* name;
  const char* mime;
  int width, height;
};

class DeepFramesTest : public FramesFadeTest {
 protected:
  void WriteDeepInputs(const std::vector<DeepInput>& inputs, unsigned seed) {
    // One generator runs on through all the inputs, so the pictures differ from each other yet
    // stay the same from run to run.
    std::mt19937_64 rng(seed);
    for (const DeepInput& in : inputs) {
      std::vector<uint64_t> pixels(static_cast<size_t>(in.width) * in.height);
      // A few levels (ties for every mode) and anything between.
      const uint64_t few[] = {0, 32896, 65535, 0x1234};
      for (uint64_t& p : pixels) {
        p = 0;
        for (int c = 0; c < 3; ++c) {
          // Two draws in five take one of the few levels, the rest any 16-bit value.
          const uint64_t v = rng() % 5 < 2 ? few[rng() % 4] : rng() & 0xFFFF;
          p |= v << (16 * c);
        }
      }
      test_support::WriteDeepPicture(dir_.Path() / in.name, in.mime, in.width, in.height, pixels);
    }
  }

  // name at 16 bits, with its size.
  std::vector<uint64_t> Deep(const std::string& name, int* width, int* height) {
    return test_support::ReadDeepPicture(dir_.Path() / name, width, height);
  }

  // Frame k of a 16-bit sequence, of the frames' size, against the run on inputs 1 to k by
  // itself (input 1 itself for k = 1): equal where that reaches, opaque black beyond.
  void ExpectPrefixRun(const std::string& frame, const std::vector<std::string>& mix,
                       const std::vector<std::string>& prefix) {
    int w = 0, h = 0, pw = 0, ph = 0;
    const std::vector<uint64_t> got = Deep(frame, &w, &h);
    // The depth recorded in the file is checked as well as the pixels.
    EXPECT_EQ(platform::ProbeImageFile(dir_.At(frame), nullptr)->sampleBits, 16) << frame;
    std::vector<uint64_t> want;
    if (prefix.size() == 1) {
      want = Deep(prefix[0], &pw, &ph);
      // Input 1 is made opaque before it is compared, since the frame has full alpha whatever the
      // input's file gives.
      for (uint64_t& p : want) p |= 0xFFFF000000000000ull;
    } else {
      std::vector<std::string> args = mix;
      // The output is a TIFF so that the reference keeps 16 bits; each call overwrites it.
      args.insert(args.end(), {"-q", "-o", "prefix.tif"});
      args.insert(args.end(), prefix.begin(), prefix.end());
      const Result r = Run(args);
      ASSERT_EQ(r.code, 0) << r.err;
      want = Deep("prefix.tif", &pw, &ph);
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Frames have the size of the whole sequence from the first one on. With inputs of 7 x 5
        // and 6 x 6 all frames are 7 x 6, so row 5 of frame 1, which input 1 doesn't reach, must
        // be opaque black.
        const uint64_t expected =
            x < pw && y < ph ? want[static_cast<size_t>(y) * pw + x] : 0xFFFF000000000000ull;
        ASSERT_EQ(got[static_cast<size_t>(y) * w + x], expected)
            << frame << " at " << x << "," << y;
      }
    }
  }
};

// Frames of 16-bit inputs (and an 8-bit one, widened) are 16-bit PNG or TIFF, each the 16-bit
// mix of its prefix as a run of its own makes it; 8-bit frames of the same run (--depth 8, or
// BMP frames) are those divided by 257, rounded down.
TEST_F(DeepFramesTest, FramesAreTheSixteenBitMixesOfThePrefixes) {
  // No two inputs have the same size and none covers the full 7 x 6, so a pixel may be missing
  // from some of the frames' inputs.
  WriteDeepInputs({{"d1.tif", "image/tiff", 7, 5},
                   {"d2.png", "image/png", 6, 6},
                   {"d3.tif", "image/tiff", 7, 3}},
                  25);
  Write("e.png", 5, 6, [](int x, int y) { return Rgb(x * 40, y * 30, 128); });
  const std::vector<std::string> inputs = {"d1.tif", "d2.png", "e.png", "d3.tif"};
  const std::vector<std::vector<std::string>> mixes = {{"-m", "normal"},
                                                       {"-m", "minimum"},
                                                       {"-m", "maximum"},
                                                       {"-m", "middle"},
                                                       {"-m", "lighten"},
                                                       {"-m", "darken"},
                                                       {"-m", "max", "--fade", "0.9"}};
  for (const std::vector<std::string>& mix : mixes) {
    SCOPED_TRACE(testing::PrintToString(mix));
    // Both formats go to one folder, where the extension keeps them apart. The next mix writes
    // over them, so the checks on a mix have to come before the next turn of the loop.
    for (const char* format : {"tiff", "png"}) {
      std::vector<std::string> args = mix;
      args.insert(args.end(), {"--frames", "seq", "--frames-only", "-f", format});
      args.insert(args.end(), inputs.begin(), inputs.end());
      const Result r = Run(args);
      ASSERT_EQ(r.code, 0) << r.err;
      // The format is called tiff on the command line, but its files end in .tif.
      const std::string ext = std::string(format) == "tiff" ? ".tif" : ".png";
      for (size_t k = 1; k <= inputs.size(); ++k) {
        const std::string frame = "seq/d1-d2-e-d3-Mix-000" + std::to_string(k) + ext;
        ExpectPrefixRun(frame, mix, std::vector<std::string>(inputs.begin(), inputs.begin() + k));
      }
    }
    // 8-bit frames of the same 16-bit run.
    std::vector<std::string> eight = mix;
    // An -o name is given here, so these frames are called after all8 and not after the inputs.
    eight.insert(eight.end(), {"--frames", "seq8", "--depth", "8", "-f", "png", "-o", "all8.png"});
    eight.insert(eight.end(), inputs.begin(), inputs.end());
    std::vector<std::string> bmp = mix;
    // No --depth is given for the BMP frames: the format alone brings them down to 8 bits.
    bmp.insert(bmp.end(), {"--frames", "seqbmp", "--frames-only", "-f", "bmp"});
    bmp.insert(bmp.end(), inputs.begin(), inputs.end());
    for (const auto& [args, folder, ext] :
         {std::tuple{eight, "seq8", ".png"}, std::tuple{bmp, "seqbmp", ".bmp"}}) {
      const Result r = Run(args);
      ASSERT_EQ(r.code, 0) << r.err;
      for (size_t k = 1; k <= inputs.size(); ++k) {
        const std::string number = "-000" + std::to_string(k);
        int w = 0, h = 0;
        // The 16-bit PNG frames written above for the same mix serve as the reference for both
        // 8-bit sequences.
        const std::vector<uint64_t> deep = Deep("seq/d1-d2-e-d3-Mix" + number + ".png", &w, &h);
        const std::string name = std::string(folder) + "/" +
                                 (std::string(folder) == "seq8" ? "all8" : "d1-d2-e-d3-Mix") +
                                 number + ext;
        const std::vector<uint32_t> narrow = Pixels(name);
        // The sizes are compared first, because the loop indexes both lists by the deep one's
        // length.
        ASSERT_EQ(narrow.size(), deep.size()) << name;
        for (size_t i = 0; i < deep.size(); ++i) {
          ASSERT_EQ(narrow[i], platform::NarrowPixel(deep[i]) & 0xFFFFFF) << name << " " << i;
        }
      }
    }
  }
}

// For 8-bit inputs, 16-bit frames (--depth 16) divided by 257 are the 8-bit run's frames, in
// every mode without a fade.
TEST_F(DeepFramesTest, SixteenBitFramesOfEightBitInputsNarrowToTheEightBitOnes) {
  const std::vector<std::string> inputs = RandomInputs(4, 6, 5, 27);
  // A fade is left out because it rounds at each step. By the shifts above, 10 faded twice with w
  // = 58982 is 8 and then 7, while 2570, the same value widened, is 2312 and then 2080, which
  // narrows to 8.
  for (const char* mode : {"normal", "minimum", "maximum", "middle", "lighten", "darken"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> deep = {"-m", mode,  "--frames", "s16", "--frames-only",
                                     "-f", "png", "--depth",  "16"};
    std::vector<std::string> eight = {"-m", mode, "--frames", "s8", "--frames-only", "-f", "png"};
    deep.insert(deep.end(), inputs.begin(), inputs.end());
    eight.insert(eight.end(), inputs.begin(), inputs.end());
    ASSERT_EQ(Run(deep).code, 0);
    ASSERT_EQ(Run(eight).code, 0);
    for (int k = 1; k <= 4; ++k) {
      const std::string name = "/in0-in1-in2-in3-Mix-000" + std::to_string(k) + ".png";
      int w = 0, h = 0;
      const std::vector<uint64_t> wide = Deep("s16" + name, &w, &h);
      // The inputs have 8 bits, so the recorded depth shows that --depth 16 took effect.
      EXPECT_EQ(platform::ProbeImageFile(dir_.At("s16" + name), nullptr)->sampleBits, 16);
      const std::vector<uint32_t> narrow = Pixels("s8" + name);
      ASSERT_EQ(narrow.size(), wide.size());
      for (size_t i = 0; i < wide.size(); ++i) {
        ASSERT_EQ(narrow[i], platform::NarrowPixel(wide[i]) & 0xFFFFFF) << k << " " << i;
      }
    }
  }
}

TEST_F(FramesFadeTest, AFullDiskPartWayKeepsTheEarlierFramesWhole) {
  // Two black frames make tiny files; from the third on the noise does not fit under the limit.
  Write("a.png", 64, 64, [](int, int) { return 0u; });
  Write("b.png", 64, 64, [](int, int) { return 0u; });
  std::mt19937 rng(6);
  for (const char* name : {"c.png", "d.png", "e.png"}) {
    // The generator is captured by reference, so the three pictures are different noise. Such a
    // picture is about 64 * 64 * 3 = 12288 bytes that hardly compress, well over the limit of
    // 4096.
    Write(name, 64, 64, [&](int, int) { return rng() & 0xFFFFFFu; });
  }
  // The limit holds for each file, not for their total, and it applies to the program's run; the
  // inputs were written before it.
  const Result r = Run({"-m", "max", "--frames", "out", "--frames-only", "-f", "png", "a.png",
                        "b.png", "c.png", "d.png", "e.png"},
                       4096);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("out/a-b-c-d-e-Mix-0003.png"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("frame 3 of 5; frames 1 to 2 are written"), std::string::npos) << r.err;
  // Frame 3 must not be there even in part, and no temporary file may be left beside the two good
  // ones.
  EXPECT_EQ(FilesIn("out"),
            (std::set<std::string>{"a-b-c-d-e-Mix-0001.png", "a-b-c-d-e-Mix-0002.png"}));
  // Only finished frames are printed, so a script reading the list isn't sent to a file that
  // doesn't exist.
  EXPECT_EQ(r.out, "out/a-b-c-d-e-Mix-0001.png\nout/a-b-c-d-e-Mix-0002.png\n");
  // The last frame before the failure is decoded in full, since its being in the folder doesn't
  // prove that it is whole.
  EXPECT_EQ(Pixels("out/a-b-c-d-e-Mix-0002.png"), std::vector<uint32_t>(64 * 64, 0u));
}

}  // namespace
