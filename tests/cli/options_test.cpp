// The option table: what each command line parses to, or the usage error it gives.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mix/mix_engine.h"

namespace {

// Runs the real parser on a list of words as a shell would pass them. The list is taken by value,
// so the character pointers handed over stay valid for the whole call and die when it returns; the
// tests read the options only afterwards, so nothing in them may still point into argv.
CliParse Parse(std::vector<std::string> args, CliOptions& options) {
  // The program name has to go in before any pointer is taken: inserting at the front moves the
  // strings, and pointers from data() taken earlier would no longer be valid.
  args.insert(args.begin(), "quillmere-mix");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // Ends argv with a null, as main receives it. The count leaves it out: for two files argc is 3
  // while argv holds four entries.
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data(), options);
}

TEST(CliOptions, ParsesTheWaysPeopleTypeThem) {
  struct Case {
    std::vector<std::string> args;
    int mode;
    // The check reads an unset output as "", so a row cannot tell an output that was never given
    // from one given as empty.
    std::string output;  // "" for none
    std::string format;  // "" for none
    // 0 can stand for none here and in jobs because both ranges start at 1; the refusal table
    // below checks that a typed 0 is an error.
    int quality;         // 0 for none
    int jobs;            // 0 for none
    bool autoOrient;
    bool quiet;
    std::vector<std::string> files;
  };
  const std::vector<std::string> ab = {"a.jpg", "b.jpg"};
  // Rows worth tracing: "-qmmax" is -q followed by -m with its value "max" attached, "--mo" is a
  // prefix that fits one option only, and mode names ignore case. Options may stand between files.
  // After "--" everything is a file, so "-m" in the last row is a name. The format comes from the
  // output's suffix (x.tif gives tiff) unless -f names one, as with x.out.
  const Case cases[] = {
      {{"a.jpg", "b.jpg"}, kNormalMix, "", "", 0, 0, false, false, ab},
      {{"-qm", "min", "a.jpg", "b.jpg"}, kMinimumMix, "", "", 0, 0, false, true, ab},
      {{"-qmmax", "a.jpg", "b.jpg"}, kMaximumMix, "", "", 0, 0, false, true, ab},
      {{"--mode=minimum", "a.jpg", "b.jpg"}, kMinimumMix, "", "", 0, 0, false, false, ab},
      {{"--mo", "Average", "a.jpg", "b.jpg"}, kNormalMix, "", "", 0, 0, false, false, ab},
      {{"-m", "mean", "a.jpg", "b.jpg"}, kNormalMix, "", "", 0, 0, false, false, ab},
      {{"-m", "MAX", "a.jpg", "b.jpg"}, kMaximumMix, "", "", 0, 0, false, false, ab},
      {{"-m3", "a.jpg", "b.jpg"}, kMiddleMix, "", "", 0, 0, false, false, ab},
      {{"a.jpg", "-m", "middle", "b.jpg"}, kMiddleMix, "", "", 0, 0, false, false, ab},
      {{"--out", "x.WEBP", "a.jpg", "b.jpg"}, kNormalMix, "x.WEBP", "webp", 0, 0, false, false, ab},
      {{"-o", "x.jpeg", "--quality=75", "a.jpg", "b.jpg"},
       kNormalMix,
       "x.jpeg",
       "jpeg",
       75,
       0,
       false,
       false,
       ab},
      {{"-o", "x.tif", "a.jpg", "b.jpg"}, kNormalMix, "x.tif", "tiff", 0, 0, false, false, ab},
      {{"-o", "x.out", "-f", "PNG", "a.jpg", "b.jpg"},
       kNormalMix,
       "x.out",
       "png",
       0,
       0,
       false,
       false,
       ab},
      {{"-o", "-", "--format=jpg", "-", "b.jpg"},
       kNormalMix,
       "-",
       "jpeg",
       0,
       0,
       false,
       false,
       {"-", "b.jpg"}},
      {{"--auto", "-j", "3", "a.jpg", "b.jpg"}, kNormalMix, "", "", 0, 3, true, false, ab},
      {{"--jobs=1", "--auto-orient", "a.jpg", "b.jpg"}, kNormalMix, "", "", 0, 1, true, false, ab},
      // The upper edges themselves.
      {{"-o", "x.jpg", "--quality", "100", "-j", "1024", "a.jpg", "b.jpg"},
       kNormalMix,
       "x.jpg",
       "jpeg",
       100,
       1024,
       false,
       false,
       ab},
      {{"--", "-m", "b.jpg"}, kNormalMix, "", "", 0, 0, false, false, {"-m", "b.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliOptions o;
    const CliParse p = Parse(c.args, o);
    // Stops the whole test at the first row that does not parse, since the options mean nothing
    // then; the parser's own error is printed with it.
    ASSERT_EQ(p.action, CliParse::Action::kRun) << p.error;
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.output.value_or(""), c.output);
    // An unset format has no name to read, so it is tested before the member is reached.
    EXPECT_EQ(o.format ? o.format->name : "", c.format);
    EXPECT_EQ(o.quality.value_or(0), c.quality);
    EXPECT_EQ(o.jobs.value_or(0), c.jobs);
    EXPECT_EQ(o.autoOrient, c.autoOrient);
    EXPECT_EQ(o.quiet, c.quiet);
    EXPECT_EQ(o.files, c.files);
  }
}

// The stacking modes and sigma-clip's K, kept exactly as K x 100.
TEST(CliOptions, StackingModesAndKappa) {
  struct Case {
    std::vector<std::string> args;
    int mode;
    // K x 100, so the smallest K allowed, 1, is stored as 100 and 0 is free to mean none.
    int kappa;  // 0 for none
  };
  // "2.5" becomes 250 and "10.00" becomes 1000, both exact. One row gives --kappa before -m, so
  // whether K suits the mode can be judged only once the mode is known.
  const Case cases[] = {
      {{"-m", "median"}, kMedianMix, 0},
      {{"-m", "Sigma-Clip"}, kSigmaClipMix, 0},
      {{"-mclip", "--kappa", "2.5"}, kSigmaClipMix, 250},
      {{"--kappa=1.25", "-m", "clip"}, kSigmaClipMix, 125},
      {{"-m", "clip", "--kap", "10"}, kSigmaClipMix, 1000},
      {{"-m", "clip", "--kappa", "10.00"}, kSigmaClipMix, 1000},
      {{"-m", "clip", "--kappa", "1"}, kSigmaClipMix, 100},
      {{"-m", "clip", "--kappa", "3.0"}, kSigmaClipMix, 300},
      {{"-m", "lighten"}, kLightenMix, 0},
      {{"-m", "darken"}, kDarkenMix, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"a.jpg", "b.jpg"});
    CliOptions o;
    const CliParse p = Parse(args, o);
    ASSERT_EQ(p.action, CliParse::Action::kRun) << p.error;
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(static_cast<int>(o.kappaHundredths.value_or(0)), c.kappa);
  }
  // Just outside either end, three decimals, a missing digit on either side of the point, signs,
  // an exponent, a comma, a leading blank. "100" is refused because the value is K itself, not
  // hundredths. "-3" must be taken as the value of --kappa rather than as an option, or the
  // message would differ.
  for (const char* kappa : {"0.99", "10.01", "11", "3.333", "abc", "", "3.", ".5", "-3", "+3",
                            "1e1", "3,5", " 3", "100"}) {
    SCOPED_TRACE(kappa);
    CliOptions o;
    const CliParse p = Parse({"-m", "clip", "--kappa", kappa, "a", "b"}, o);
    EXPECT_EQ(p.action, CliParse::Action::kUsageError);
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(p.error.rfind("--kappa takes a number from 1 to 10", 0), 0u) << p.error;
  }
  CliOptions o;
  // K is in range here, so the mode alone causes the refusal.
  const CliParse p = Parse({"-m", "median", "--kappa", "2", "a", "b"}, o);
  EXPECT_EQ(p.action, CliParse::Action::kUsageError);
  EXPECT_EQ(p.error, "--kappa sets the K of -m sigma-clip");
}

TEST(CliOptions, RefusesWhatItCannotDo) {
  // A folder that exists on disk, for the row that gives a folder as the output.
  const std::string folder = testing::TempDir();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each error is the start of the expected message. In "-qx" the -q is accepted and only the
  // letter at fault is named. The --quality rows also give a JPEG output, so the number is the
  // only thing wrong. 101 and 1025 are one past the upper edges that the first test accepts.
  const Case cases[] = {
      {{"-x", "a", "b"}, "unknown option '-x'"},
      {{"-qx", "a", "b"}, "unknown option '-x'"},
      {{"--frobnicate", "a", "b"}, "unknown option '--frobnicate'"},
      {{"--qu", "a", "b"}, "ambiguous option '--qu' (--quality, --quiet)"},
      {{"--quiet=yes", "a", "b"}, "option '--quiet' takes no value"},
      {{"a", "b", "-m"}, "option '-m' needs a value"},
      {{"a", "b", "--output"}, "option '--output' needs a value"},
      {{"-m", "purple", "a", "b"}, "unknown mode 'purple'"},
      {{"--quality", "0", "-o", "x.jpg", "a", "b"}, "--quality takes a number from 1 to 100"},
      {{"--quality", "9x", "-o", "x.jpg", "a", "b"}, "--quality takes a number from 1 to 100"},
      {{"--quality", "101", "-o", "x.jpg", "a", "b"},
       "--quality takes a number from 1 to 100, not '101'"},
      {{"-j", "0", "a", "b"}, "--jobs takes a number from 1 to"},
      {{"-j", "1025", "a", "b"}, "--jobs takes a number from 1 to 1024, not '1025'"},
      {{"-j", "-2", "a", "b"}, "--jobs takes a number from 1 to"},
      {{"-o", "out.gif", "a", "b"}, "cannot tell the format of 'out.gif'"},
      {{"-o", "out", "a", "b"}, "cannot tell the format of 'out'"},
      {{"-o", folder, "a", "b"}, "'" + folder + "' is a folder"},
      {{"-o", "-", "a", "b"}, "writing to standard output (-o -) needs --format"},
      {{"-f", "png", "a", "b"}, "--format sets the format of -o"},
      {{"-o", "x.png", "-f", "gif", "a", "b"}, "unknown format 'gif'"},
      {{"-", "-", "a"}, "standard input (-) can be read only once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliOptions o;
    const CliParse p = Parse(c.args, o);
    EXPECT_EQ(p.action, CliParse::Action::kUsageError);
    EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
  }
  // One options object serves all three calls, which is fine because only the action is checked.
  CliOptions o;
  // The bad option after --help still wins, so help is not acted on before the rest of the line
  // has been read.
  EXPECT_EQ(Parse({"a", "--help", "-x"}, o).action, CliParse::Action::kUsageError);
  EXPECT_EQ(Parse({"a", "--he"}, o).action, CliParse::Action::kHelp);
  EXPECT_EQ(Parse({"--version"}, o).action, CliParse::Action::kVersion);
}

}  // namespace

// --depth 16 takes PNG and TIFF frames, with or without an output of their own; JPEG, the
// frames' default, is refused with the way out in the message.
TEST(CliOptions, SixteenBitFramesArePngOrTiff) {
  // Covers frames alone, frames beside an output of the same format, and PNG frames beside a TIFF
  // output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--frames", "d", "--frames-only", "-f", "png", "--depth", "16"},
           {"--frames", "d", "-f", "tiff", "-o", "x.tif", "--depth", "16"},
           {"--frames", "d", "-o", "x.tif", "-f", "png", "--depth=16"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    CliOptions o;
    std::vector<std::string> full = args;
    full.insert(full.end(), {"a.jpg", "b.jpg"});
    const CliParse p = Parse(full, o);
    ASSERT_EQ(p.action, CliParse::Action::kRun) << p.error;
    EXPECT_EQ(o.depth.value_or(0), 16);
  }
  CliOptions o;
  // The PNG output does not help: without --format the frames stay JPEG whatever the suffix of -o,
  // and JPEG frames cannot take 16 bits.
  const CliParse p = Parse({"--frames", "d", "-o", "x.png", "--depth", "16", "a.jpg", "b.jpg"}, o);
  ASSERT_EQ(p.action, CliParse::Action::kUsageError);
  EXPECT_EQ(p.error,
            "--depth 16 writes PNG or TIFF frames only, not jpeg (the frames' default: give "
            "--format png or tiff)");
}
