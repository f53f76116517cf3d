// quillmere-mix with dark frames (--dark) and the first look (--reject), as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/types.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

using Result = test_support::ProgramRun;

// A newline at the very end gives no extra element, so "Failed !\nreason\n" is exactly two lines
// and empty text is an empty vector. The tests rely on that when they check counts of lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Colour = std::function<uint32_t(int x, int y)>;

// The pictures and the program's outputs lie in dir_, and the run's captures in a folder apart, so
// they don't mix with the files under test. The helpers take bare names and resolve them under
// dir_, the folder the program is run in, so one name serves both a command line and a check.
class DarksRejectTest : public ::testing::Test {
 protected:
  // Runs the program in the work folder, standard input from stdinBytes.
  Result Run(std::vector<std::string> args, const std::string& stdinBytes = "") {
    // args is a copy, so the program's path put in front of it doesn't reach the caller's list,
    // which some tests reuse for the next run.
    args.insert(args.begin(), QUILLMERE_MIX_BIN);
    test_support::ProgramSetup setup;
    setup.dir = dir_.Path();
    setup.captures = captures_.Path();
    setup.in = stdinBytes;
    return test_support::RunProgram(std::move(args), setup);
  }

  // colour gives 0xRRGGBB. The ASSERT inside leaves only this helper: a failed write marks the
  // test as failed, but the test's own body goes on.
  void Write(const std::string& name, int width, int height, const Colour& colour,
             const char* mime = "image/png") {
    auto image = platform::ArgbImage::Create(width, height);
    for (int y = 0; y < height; ++y) {
      // The alpha byte is forced to 0xFF, so the colour functions can leave it at 0 and the
      // pictures are still opaque.
      for (int x = 0; x < width; ++x) image->Row(y)[x] = 0xFF000000u | colour(x, y);
    }
    ASSERT_TRUE(platform::EncodeImageFile(*image, dir_.At(name), *platform::FindImageEncoder(mime)))
        << platform::LastError();
  }

  // An opaque 16-bit TIFF; colour gives 0xRRRRGGGGBBBB.
  void WriteDeep(const std::string& name, int width, int height,
                 const std::function<uint64_t(int x, int y)>& colour) {
    // The cast comes before the product, so the count is worked out in size_t rather than in int.
    std::vector<uint64_t> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = colour(x, y);
    }
    test_support::WriteDeepPicture(dir_.Path() / name, "image/tiff", width, height,
                                   std::move(pixels));
  }

  // The pixels come back row by row, so pixel (x, y) is at y * width + x; the size is returned
  // through the two pointers.
  std::vector<uint64_t> DecodeDeep(const std::string& name, int* width, int* height) {
    return test_support::ReadDeepPicture(dir_.At(name), width, height);
  }

  // The 16-bit picture a, each sample divided by 257 (rounded down), is the 8-bit picture b.
  bool NarrowsTo(const std::string& a, const std::string& b) {
    int w = 0, h = 0;
    const std::vector<uint64_t> deep = DecodeDeep(a, &w, &h);
    auto eight = Decode(b);
    // Both pictures are indexed with the deep one's width and height below, so differing sizes
    // must end the comparison here.
    if (!eight || eight->Width() != w || eight->Height() != h) return false;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Whole pixels are compared, alpha included: an opaque 0xFFFF is 255 * 257 and narrows to
        // 0xFF. A sample of 0xF7FF (63487) narrows to 247, the remainder being dropped.
        if (platform::NarrowPixel(deep[static_cast<size_t>(y) * w + x]) != eight->Row(y)[x]) {
          return false;
        }
      }
    }
    return true;
  }

  // This uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a
  // value. After a failed decode the caller still gets null and has to test for it.
  std::unique_ptr<platform::ArgbImage> Decode(const std::string& name) {
    auto image = platform::DecodeImageFile(dir_.At(name));
    EXPECT_TRUE(image) << name << ": " << platform::LastError();
    return image;
  }

  // The sizes have to agree before the pixels are compared, since std::equal is given no end for
  // the second picture. Alpha counts as well as colour.
  bool SamePixels(const std::string& a, const std::string& b) {
    auto x = Decode(a), y = Decode(b);
    if (!x || !y || x->Width() != y->Width() || x->Height() != y->Height()) return false;
    return std::equal(x->Pixels(), x->Pixels() + size_t(x->Width()) * x->Height(), y->Pixels());
  }

  // Members are built in this order and destroyed in reverse, so the session is there before the
  // folders and outlasts them.
  platform::ImagingSession session_;
  test_support::TempDir dir_{"darks_reject"};
  test_support::TempDir captures_{"darks_reject_io"};
};

// Wider than the pieces the streaming mix takes darks off in.
constexpr int kW = 1100;
// Row 0 holds the glow and row 3 the hot pixel, so fewer than four rows would drop one of the
// cases.
constexpr int kH = 5;

// The cast keeps the low eight bits after the shift: Byte(0x123456, 8) is 0x34.
uint8_t Byte(uint32_t v, int shift) {
  return static_cast<uint8_t>(v >> shift);
}

// Three lights with a hot pixel at (4, 3); three darks that hold it, and some glow above the
// lights' values in the top row.
uint32_t Light(int i, int x, int y) {
  // The other samples stay within a byte, so none spills into its neighbour: for i up to 2, red
  // reaches 40 + 60 + 49 = 149, green 60 + 28 = 88 and blue 90. All are below the 200 that the
  // darks hold in row 0.
  if (x == 4 && y == 3) return 0xFFFFFF;
  return static_cast<uint32_t>((40 + 30 * i + x % 50) << 16 | (60 + 7 * y) << 8 | (90 - 20 * i));
}
uint32_t Dark(int i, int x, int y) {
  if (x == 4 && y == 3) return i == 0 ? 0xF0F0F0 : 0xFFFFFF;  // the median holds it
  if (y == 0) return 0xC8C8C8;  // more than any light there: clamps at 0
  // The product is taken before the remainder, so the offset is (i * x) % 5 and the grey lies
  // between 3 and 7. The median moves from one dark to another: at x = 1 the darks are 3, 4 and 5
  // and dark 1 is the median, at x = 3 they are 3, 6 and 4 and dark 2 is.
  return static_cast<uint32_t>((3 + i * x % 5) * 0x010101);
}

TEST_F(DarksRejectTest, DarksComeOffEveryLightBeforeTheMode) {
  for (int i = 0; i < 3; ++i) {
    Write("l" + std::to_string(i) + ".png", kW, kH, [i](int x, int y) { return Light(i, x, y); });
    Write("d" + std::to_string(i) + ".png", kW, kH, [i](int x, int y) { return Dark(i, x, y); });
    // The reference: the light with the master dark (median of three) taken off by hand.
    Write("s" + std::to_string(i) + ".png", kW, kH, [i](int x, int y) {
      // The subtraction is done channel by channel in int, so a dark above the light goes negative
      // and is clamped, not wrapped. Light 0 at (1, 1) is (41, 67, 90); the darks there are 3, 4
      // and 5, so the reference pixel is (37, 63, 86).
      uint32_t pixel = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        std::vector<int> d = {Byte(Dark(0, x, y), shift), Byte(Dark(1, x, y), shift),
                              Byte(Dark(2, x, y), shift)};
        std::sort(d.begin(), d.end());
        pixel |= static_cast<uint32_t>(std::max(Byte(Light(i, x, y), shift) - d[1], 0)) << shift;
      }
      return pixel;
    });
  }
  // The file's raw bytes are kept, to be fed to a fresh run in each mode. A std::string holds zero
  // bytes too, so a PNG passes through it whole.
  const std::string darkStdin = test_support::ReadText(dir_.At("d2.png"));
  // Every mode; the same picture as the mix of the subtracted lights, in PNG and through BMP,
  // with a dark read from standard input too.
  for (const char* mode :
       {"normal", "minimum", "maximum", "middle", "median", "sigma-clip", "lighten", "darken"}) {
    SCOPED_TRACE(mode);
    // The three darks are given in three spellings: a separate value, a value after the equals
    // sign, and "-" for standard input.
    const Result dark = Run({"-m", mode, "--dark", "d0.png", "--dark=d1.png", "--dark", "-", "-o",
                             "dark.png", "l0.png", "l1.png", "l2.png"},
                            darkStdin);
    ASSERT_EQ(dark.code, 0) << dark.err;
    EXPECT_EQ(dark.err, "");
    // The reference run takes no --dark, so what it shares with the run above is only the mode;
    // the subtraction was done by this test.
    ASSERT_EQ(Run({"-m", mode, "-o", "ref.png", "s0.png", "s1.png", "s2.png"}).code, 0);
    EXPECT_TRUE(SamePixels("dark.png", "ref.png"));
    const Result bmp = Run({"-m", mode, "--dark", "d0.png", "--dark", "d1.png", "--dark", "d2.png",
                            "l0.png", "l1.png", "l2.png"});
    ASSERT_EQ(bmp.code, 0) << bmp.err;
    EXPECT_EQ(bmp.out, "l0-l1-l2-Mix.bmp\n");  // darks are not in the name
    EXPECT_TRUE(SamePixels("l0-l1-l2-Mix.bmp", "ref.png"));
    // At 16 bits (an odd count of darks: their median is one of their values) the same run
    // narrows to the 8-bit one.
    const Result deep = Run({"-m", mode, "--depth", "16", "--dark", "d0.png", "--dark", "d1.png",
                             "--dark", "d2.png", "-o", "deep.png", "l0.png", "l1.png", "l2.png"});
    ASSERT_EQ(deep.code, 0) << deep.err;
    // Widened samples are multiples of 257, and so are their differences, hence the rounding
    // agrees at both depths. An even count would break this: for darks 3 and 4, a median rounded
    // down is 3 at 8 bits and 899 at 16, and a light of 10 would leave 7 against 1671, which
    // narrows to 6.
    EXPECT_TRUE(NarrowsTo("deep.png", "dark.png"));
  }
  // dark.png is now the picture of the last mode, darken. These two pixels are checked against
  // plain zeros, apart from the reference that the test worked out itself.
  auto mixed = Decode("dark.png");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Row(3)[4] & 0xFFFFFF, 0u);  // the hot pixel is gone
  EXPECT_EQ(mixed->Row(0)[2] & 0xFFFFFF, 0u);  // glow above the light clamps at 0
}

TEST_F(DarksRejectTest, SizeMismatchFailsBeforeDecoding) {
  Write("d.png", 8, 6, [](int, int) { return 0x010101u; });
  Write("a.png", 8, 6, [](int, int) { return 0x808080u; });
  Write("b.png", 5, 3, [](int, int) { return 0x808080u; });
  // A light whose pixels cannot be decoded: its reason would show if anything were decoded.
  std::string cut = test_support::ReadText(dir_.At("a.png"));
  // The copy comes from a.png, so its size agrees with the dark's and b.png is the one input that
  // doesn't fit. The temporary stream is closed at the end of the statement, so the bytes are
  // written out before the program runs.
  std::ofstream(dir_.At("cut.png"), std::ios::binary) << cut.substr(0, cut.size() - 20);
  // The check is made both at the default depth with the default output and at 16 bits with a
  // named one.
  for (const std::vector<std::string>& depth :
       {std::vector<std::string>{}, std::vector<std::string>{"--depth", "16", "-o", "x.png"}}) {
    SCOPED_TRACE(testing::PrintToString(depth));
    std::vector<std::string> args = depth;
    // The damaged light stands before b.png, so a run that decoded its inputs in order would meet
    // the damage first.
    for (const char* a : {"--dark", "d.png", "cut.png", "a.png", "b.png"}) args.push_back(a);
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    // The whole of standard error is compared, so a further line about cut.png would fail the test
    // too.
    EXPECT_EQ(Lines(r.err),
              (std::vector<std::string>{"Failed !", "dark frames are 8 x 6, but b.png is 5 x 3"}));
    EXPECT_EQ(r.out, "");
    // Between the darks themselves too.
    args = depth;
    // Both lights have the size of the first dark, so the complaint can only be about the second
    // dark.
    for (const char* a : {"--dark", "d.png", "--dark", "b.png", "a.png", "a.png"}) {
      args.push_back(a);
    }
    const Result darks = Run(args);
    EXPECT_EQ(Lines(darks.err),
              (std::vector<std::string>{"Failed !", "dark frames are 8 x 6, but b.png is 5 x 3"}));
    EXPECT_FALSE(fs::exists(dir_.At("x.png")));
  }
}

// 16-bit lights with a hot pixel and two 16-bit darks (an even count: the mean of the two
// middle values, rounded down), against the plain rule: each sample less the darks' median,
// clamped at 0, then the mode.
TEST_F(DarksRejectTest, SixteenBitDarksComeOffSixteenBitLights) {
  // Each sample stays under 65536 and also under the glow's 0xC000 (49152): red reaches 9000 +
  // 6002 + 3552 = 18554, green 20446 and blue 40000.
  auto light = [](int i, int x, int y) -> uint64_t {
    if (x == 4 && y == 3) return 0xFFFFFFFFFFFFull;
    const uint64_t r = 9000 + 3001 * i + 37 * (x % 97), g = 20000 + 111 * y + i,
                   b = 40000 - 999 * i;
    return r << 32 | g << 16 | b;
  };
  auto dark = [](int i, int x, int y) -> uint64_t {
    if (x == 4 && y == 3) return (i == 0 ? 0xF000 : 0xFFFF) * 0x000100010001ull;
    if (y == 0) return 0xC000C000C000ull;  // above every light: clamps at 0
    // The trailing i is added to the lowest sample alone, so blue rounds differently from the
    // others. At x = 0, below the top row, red is 5 and 12, whose mean of 8.5 becomes 8, while
    // blue is 5 and 13, which gives 9.
    return static_cast<uint64_t>(5 + (i * 7 + x) % 301) * 0x000100010001ull + i;
  };
  for (int i = 0; i < 3; ++i) {
    WriteDeep("l" + std::to_string(i) + ".tif", kW, kH,
              [&](int x, int y) { return light(i, x, y); });
  }
  for (int i = 0; i < 2; ++i) {
    WriteDeep("d" + std::to_string(i) + ".tif", kW, kH,
              [&](int x, int y) { return dark(i, x, y); });
  }
  // The sample comes back signed, so that light less dark can fall below zero and be clamped.
  auto channel = [](uint64_t p, int shift) { return static_cast<int64_t>((p >> shift) & 0xFFFF); };
  for (const char* mode : {"normal", "maximum"}) {
    SCOPED_TRACE(mode);
    // No --depth is given: inputs of 16 bits and a TIFF output are enough to keep 16 bits.
    const Result r = Run({"-q", "-m", mode, "--dark", "d0.tif", "--dark", "d1.tif", "-o", "out.tif",
                          "l0.tif", "l1.tif", "l2.tif"});
    ASSERT_EQ(r.code, 0) << r.err;
    int w = 0, h = 0;
    const std::vector<uint64_t> got = DecodeDeep("out.tif", &w, &h);
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint64_t less[3] = {};
        for (int i = 0; i < 3; ++i) {
          for (int shift = 0; shift < 48; shift += 16) {
            const int64_t d = (channel(dark(0, x, y), shift) + channel(dark(1, x, y), shift)) / 2;
            less[i] |=
                static_cast<uint64_t>(std::max<int64_t>(channel(light(i, x, y), shift) - d, 0))
                << shift;
          }
        }
        uint64_t want = 0;
        if (std::string(mode) == "normal") {
          for (int shift = 0; shift < 48; shift += 16) {
            int64_t sum = 0;
            for (uint64_t p : less) sum += channel(p, shift);
            want |= static_cast<uint64_t>(sum / 3) << shift;
          }
        } else {
          auto total = [&](uint64_t p) { return channel(p, 0) + channel(p, 16) + channel(p, 32); };
          want = less[0];
          // The brightest whole pixel wins, by the sum of its three samples. The comparison is
          // strict, so on a tie the earlier light stays.
          for (uint64_t p : less) want = total(p) > total(want) ? p : want;
        }
        // ASSERT stops at the first wrong pixel, so one fault doesn't print thousands of lines.
        ASSERT_EQ(got[static_cast<size_t>(y) * kW + x], 0xFFFF000000000000ull | want)
            << x << "," << y;
      }
    }
  }
  // The hot pixel: 0xFFFF less the darks' 0xF000 and 0xFFFF, whose median is 0xF7FF.
  int w = 0, h = 0;
  // All three lights are alike here, so the mode doesn't matter: 0xFFFF less 0xF7FF leaves 0x0800
  // in each sample.
  EXPECT_EQ(DecodeDeep("out.tif", &w, &h)[3 * kW + 4], 0xFFFF080008000800ull);
}

// The first look only chooses frames: at 16 bits it leaves out what it does at 8, with the same
// lines, and the name still lists every input.
TEST_F(DarksRejectTest, RejectChoosesTheSameFramesAtSixteenBits) {
  std::vector<std::string> all, kept;
  for (int i = 0; i < 12; ++i) {
    // Ten frames lie between 25000 and 25900, one far above and one far below. The ramp adds at
    // most 39 * 5 + 29 = 224, so even 60000 stays within 16 bits.
    uint64_t level = 25000 + 300 * (i % 4);
    if (i == 3) level = 60000;
    if (i == 8) level = 3000;
    // Numbers from 10 to 21 give each name a stem of three characters, which the substr below
    // counts on; frames 3 and 8 become g13 and g18.
    const std::string name = "g" + std::to_string(10 + i) + ".tif";
    WriteDeep(name, 40, 30, [level](int x, int y) {
      return (level + static_cast<uint64_t>(x * 5 + y)) * 0x000100010001ull;
    });
    all.push_back(name);
    if (i != 3 && i != 8) kept.push_back(name);
  }
  std::vector<std::string> args = {"-q", "--reject", "-o", "rejected.tif"};
  args.insert(args.end(), all.begin(), all.end());
  const Result r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  args = {"-q", "--reject", "--depth", "8", "-o", "rejected.png"};
  args.insert(args.end(), all.begin(), all.end());
  const Result eight = Run(args);
  ASSERT_EQ(eight.code, 0) << eight.err;
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // rfind with position 0 can match only at the start, so this asks whether the line begins with
  // the text. The figures after it are left open here.
  EXPECT_EQ(lines[0].rfind("left out: g13.tif: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("left out: g18.tif: ", 0), 0u) << lines[1];
  EXPECT_EQ(eight.err, r.err);
  // The reference is a plain run over the frames that should be left, with no --reject.
  args = {"-q", "-o", "rest.tif"};
  args.insert(args.end(), kept.begin(), kept.end());
  ASSERT_EQ(Run(args).code, 0);
  int w = 0, h = 0, w2 = 0, h2 = 0;
  EXPECT_EQ(DecodeDeep("rejected.tif", &w, &h), DecodeDeep("rest.tif", &w2, &h2));
  EXPECT_TRUE(NarrowsTo("rejected.tif", "rejected.png"));

  // With neither -q nor -o the run prints its default output name, here g10-g11- and so on to
  // g21-Mix.bmp.
  args = {"--reject=3"};
  args.insert(args.end(), all.begin(), all.end());
  const Result named = Run(args);
  ASSERT_EQ(named.code, 0) << named.err;
  std::string name;
  for (const std::string& f : all) name += f.substr(0, 3) + "-";
  EXPECT_EQ(named.out, name + "Mix.bmp\n");
  EXPECT_EQ(Lines(named.err).size(), 2u);
}

TEST_F(DarksRejectTest, ADarkThatIsNoImageFailsWithItsReason) {
  Write("a.png", 4, 4, [](int, int) { return 0x808080u; });
  // The name says PNG but the content is text, so the content has to decide.
  std::ofstream(dir_.At("notes.png")) << "hello";
  const Result r = Run({"--dark", "notes.png", "a.png", "a.png"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"Failed !", "notes.png: not an image file"}));
  const Result missing = Run({"-q", "--dark", "gone.png", "a.png", "a.png"});
  EXPECT_EQ(missing.code, 1);
  // ASSERT guards the index below. Only the start of the second line is compared; the reason after
  // the name is left open.
  ASSERT_EQ(Lines(missing.err).size(), 2u);
  EXPECT_EQ(Lines(missing.err)[1].rfind("gone.png: ", 0), 0u);
}

// Two digits hold for i from 0 to 99: 7 gives f07.jpg. The stem is three characters long, as the
// test of the default name needs.
std::string Frame(int i) {
  return std::string("f") + char('0' + i / 10) + char('0' + i % 10) + ".jpg";
}

TEST_F(DarksRejectTest, RejectLeavesOutHeadlightsAndClouds) {
  // Twenty night frames near one brightness; two lit by headlights, one under cloud.
  std::vector<std::string> all, kept;
  for (int i = 0; i < 20; ++i) {
    // The ordinary frames lie at 100 to 104, and x % 3 adds about 1 on average. Of the twenty, the
    // tenth and eleventh in order of level are both 102, so the median doesn't depend on which of
    // the two is taken.
    int level = 100 + i % 5;
    if (i == 6 || i == 13) level = 230;
    if (i == 17) level = 20;
    Write(
        Frame(i), 64, 48,
        [level](int x, int) { return static_cast<uint32_t>((level + x % 3) * 0x010101); },
        "image/jpeg");
    all.push_back(Frame(i));
    if (level != 230 && level != 20) kept.push_back(Frame(i));
  }
  std::vector<std::string> args = {"-q", "--reject", "-o", "rejected.png"};
  args.insert(args.end(), all.begin(), all.end());
  const Result r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  const std::regex form("left out: (f\\d\\d\\.jpg): brightness (\\d+), the stack's median (\\d+)");
  const char* names[] = {"f06.jpg", "f13.jpg", "f17.jpg"};
  const int levels[] = {230, 230, 20};
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
    EXPECT_EQ(m[1], names[i]);
    // The reported brightness adds up the three channels, so level 230 comes to about 3 * 231 =
    // 693 and level 20 to 63; the median is 3 * 103 = 309. The margin of 4 allows for JPEG loss
    // and rounding.
    EXPECT_NEAR(std::stoi(m[2]), 3 * (levels[i] + 1), 4);
    EXPECT_NEAR(std::stoi(m[3]), 3 * 103, 4);
  }
  args = {"-q", "-o", "rest.png"};
  args.insert(args.end(), kept.begin(), kept.end());
  ASSERT_EQ(Run(args).code, 0);
  EXPECT_TRUE(SamePixels("rejected.png", "rest.png"));

  // The name still lists every input.
  args = {"--reject=3"};
  args.insert(args.end(), all.begin(), all.end());
  const Result named = Run(args);
  std::string name;
  for (const std::string& f : all) name += f.substr(0, 3) + "-";
  EXPECT_EQ(named.out, name + "Mix.bmp\n");
  EXPECT_EQ(Lines(named.err).size(), 3u);
}

TEST_F(DarksRejectTest, RejectLeavesNothingOutOfAnEvenStack) {
  // Five identical frames have no spread at all, a case where any measure relative to the spread
  // could go wrong; --reject=1 must still keep them all.
  for (int i = 0; i < 5; ++i) Write(Frame(i), 16, 16, [](int, int) { return 0x405060u; });
  const Result r = Run({"--reject=1", Frame(0), Frame(1), Frame(2), Frame(3), Frame(4)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(DarksRejectTest, UsageErrors) {
  Write("a.png", 4, 4, [](int, int) { return 0x808080u; });
  // a.png is a good picture, so only the options can be at fault. The cases cover standard input
  // among the lights to be looked over, thresholds of 0, 11 and a fraction, standard input asked
  // for twice, an empty dark name, and darks together with --auto-orient.
  const std::vector<std::vector<std::string>> cases = {
      {"--reject", "a.png", "-"},
      {"--reject=0", "a.png", "a.png"},
      {"--reject=11", "a.png", "a.png"},
      {"--reject=2.5", "a.png", "a.png"},
      {"--dark", "-", "-", "a.png"},
      {"--dark=", "a.png", "a.png"},
      {"--dark", "a.png", "--auto-orient", "a.png", "a.png"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Result r = Run(args);
    // Code 2 is for a wrong command line; files that fail give 1 in the tests above.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
