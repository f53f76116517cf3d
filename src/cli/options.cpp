/*
 * Turns the command line into a CliOptions, or into one message saying why it was refused. The
 * words are first walked with getopt_long, where small parsers judge each value on its own; only
 * afterwards are the options tested against each other, because they may be typed in any order.
 * Nothing is printed here: a refusal travels back in the CliParse, and the caller shows it with
 * the usage line. Numbers with decimals are held as scaled whole numbers, so no floating-point
 * rounding enters. The walk runs on getopt's global variables (optind, optarg, optopt), so two
 * parses must not run at the same time.
 */
#include "cli/options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "mix/frame_rejection.h"
#include "mix/mix_engine.h"
#include "platform/codecs.h"
#include "platform/memory.h"
#include "toolkit/core/path.h"

// Printed to standard error after each usage error, and to standard output as the first line of
// --help.
const char* const kCliUsage = "usage: quillmere-mix [OPTION]... FILE FILE [FILE]...";
// The ranges, mode names and forbidden combinations told here are enforced separately by the
// parsers and checks below, so a change to either has to be made in both.
const char* const kCliHelp =
    "Mixes two or more photos into one, pixel by pixel, and writes a 24-bit BMP named after\n"
    "all inputs (a.jpg b.png -> a-b-Mix.bmp) in the folder of the first file. A FILE of -\n"
    "reads standard input.\n"
    "\n"
    "  -m, --mode=MODE      normal   per-channel average of all inputs (the default;\n"
    "                                also mean, average, 0)\n"
    "                       minimum  at each pixel, the whole pixel of the input whose\n"
    "                                r+g+b is smallest; on a tie the first such input\n"
    "                                (min, 1)\n"
    "                       maximum  the same with the largest r+g+b (max, 2)\n"
    "                       middle   at each pixel, the input nearest to mid-grey (3)\n"
    "                       median   each channel's median over the inputs (of an even\n"
    "                                count, the mean of the two middle values, rounded\n"
    "                                down): what only a few frames show (passers-by, a\n"
    "                                satellite) is gone\n"
    "                       sigma-clip  each channel's mean, rounded down, of the values\n"
    "                                sigma clipping keeps (also clip; see --kappa)\n"
    "                       lighten  each channel's largest value (star trails)\n"
    "                       darken   each channel's smallest value\n"
    "                       lighten and darken take each channel on its own, as ImageMagick's\n"
    "                       -evaluate-sequence max/min and photo editors' blends do, so a\n"
    "                       pixel may mix channels of different inputs; maximum and minimum\n"
    "                       keep whole pixels (ImageMagick's and libvips' min and max work\n"
    "                       per channel, as lighten and darken do)\n"
    "      --kappa=K        sigma-clip's K, 1 to 10 with at most two decimals (default 3):\n"
    "                       up to 5 rounds drop every value v of the n kept ones (sum S,\n"
    "                       squares Q) with (n v - S)^2 > K^2 (n Q - S^2), exactly, until a\n"
    "                       round drops none\n"
    "      --fade=D         comet-like trails, with -m maximum or -m lighten only: D is more\n"
    "                       than 0 and less than 1, with at most four decimals. In input order,\n"
    "                       with w = round(65536 x D): the result of the first input is that\n"
    "                       input; after it, every channel of the result so far becomes\n"
    "                       (channel x w) >> 16, then maximum keeps the brighter whole pixel\n"
    "                       (by r + g + b) of that and the next input, the older one on a tie,\n"
    "                       and lighten the larger of each channel. Where an input does not\n"
    "                       reach, the older result fades all the same\n"
    "      --frames=DIR     also write the result after each input k, of inputs 1 to k, as\n"
    "                       DIR/TITLE-0001.EXT, -0002 ... (TITLE that of the output file; at\n"
    "                       least four digits, more from 10000 inputs on), each file written\n"
    "                       whole or not at all, in the format of --format (default JPEG at\n"
    "                       --quality), all as large as the output (black where none of\n"
    "                       inputs 1 to k reaches). One pass over the inputs: normal is the\n"
    "                       floor of the mean of inputs 1 to k that reach a pixel; minimum,\n"
    "                       maximum and middle keep the earlier input on a tie; with --fade the\n"
    "                       frames are the fading results. Not with median or sigma-clip. DIR is\n"
    "                       made when missing. If frame k cannot be written, frames 1 to k-1\n"
    "                       are complete, no later frame nor any temporary file is left, and\n"
    "                       the message names frame k\n"
    "      --frames-only    with --frames: the frames without the final output\n"
    "  -o, --output=FILE    write FILE instead; its extension picks the format: .bmp, .png,\n"
    "                       .jpg, .jpeg, .tif, .tiff or .webp; - writes standard output\n"
    "  -f, --format=FORMAT  the format of -o: bmp, png, jpeg, tiff or webp (needed with -o -);\n"
    "                       with --frames, also of the frames\n"
    "      --quality=N      JPEG and WebP quality, 1 to 100 (default 90)\n"
    "      --depth=8|16     bits per sample of the output and of the frames: 16 for PNG and\n"
    "                       TIFF only (default 16 when the output, or the frames, are PNG or\n"
    "                       TIFF and an input has 16 bits per sample, else 8). A 16-bit input\n"
    "                       makes the mix itself 16-bit; an 8-bit output or frame of it is\n"
    "                       each sample / 257, rounded down\n"
    "      --auto-orient    turn each input upright as its EXIF orientation says\n"
    "      --dark=FILE      a dark frame (shot with the lens capped); repeatable. Their\n"
    "                       per-channel median is taken off every input before the mix\n"
    "      --reject[=K]     first look at every input and leave out those whose brightness\n"
    "                       is off the median by more than K x 1.4826 x the median absolute\n"
    "                       deviation (K 1 to 10, default 3)\n"
    "  -j, --jobs=N         use at most N threads (default: every usable core)\n"
    "      --memory-limit=SIZE  refuse at once a mix that would need more memory (512M, 4G;\n"
    "                       default: $QUILLMERE_MEMORY_LIMIT, else half the physical memory)\n"
    "  -q, --quiet          no progress line\n"
    "  -h, --help           show this help\n"
    "      --version        show the version\n"
    "\n"
    "A name longer than 255 bytes keeps the leading titles that fit, then -and-N-more-Mix.bmp.\n"
    "With -o to JPEG, PNG, TIFF or WebP, the first input's ICC profile is carried over.\n"
    "\n"
    "Prints the path of the written file. Exit status: 0 written, 1 the mix failed (nothing\n"
    "is written), 2 wrong usage.\n";

namespace {

// The character goes through unsigned char because std::tolower is undefined for negative values,
// which a plain char can hold for bytes of 128 and up.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Matches whole names without regard to case: "MAX" gives kMaximumMix, while a shortened "med"
// gives nothing. Unlike the long options, mode names have no prefix matching.
std::optional<int> ParseMode(const std::string& text) {
  struct Name {
    const char* name;
    int mode;
  };
  // What people who stack photos type, besides the list's own names.
  static const Name kNames[] = {
      {"normal", kNormalMix},   {"mean", kNormalMix},          {"average", kNormalMix},
      {"0", kNormalMix},        {"minimum", kMinimumMix},      {"min", kMinimumMix},
      {"1", kMinimumMix},       {"maximum", kMaximumMix},      {"max", kMaximumMix},
      {"2", kMaximumMix},       {"middle", kMiddleMix},        {"3", kMiddleMix},
      {"median", kMedianMix},   {"sigma-clip", kSigmaClipMix}, {"clip", kSigmaClipMix},
      {"lighten", kLightenMix}, {"darken", kDarkenMix},
  };
  const std::string lower = Lower(text);
  for (const Name& n : kNames) {
    if (lower == n.name) return n.mode;
  }
  return std::nullopt;
}

// A decimal number written with at most maxWhole digits before the point and at most
// decimals after it ("3", "2.5", ".95"; a point needs a digit after it), as a whole number of
// 10^-decimals from low to high; nothing for anything else.
std::optional<uint32_t> ParseFixedPoint(const std::string& text, size_t maxWhole, size_t decimals,
                                        uint32_t low, uint32_t high) {
  // Without a point, find returns npos: whole then takes the entire text and fraction stays empty.
  // The npos test also keeps substr from being given point + 1 when there is no point.
  const size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  const auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  // An empty whole part is let through so that ".5" works, but a point with nothing after it is
  // refused, which also rules out "." alone. Signs, spaces and exponents fail the digit test, and
  // a surplus decimal is refused rather than rounded away.
  if (text.empty() || whole.size() > maxWhole || !digits(whole) || fraction.size() > decimals ||
      !digits(fraction) || (point != std::string::npos && fraction.empty())) {
    return std::nullopt;
  }
  // The length limits keep this sum from overflowing: with the callers below it has at most five
  // digits, 99999 at the largest, before the range is checked.
  uint32_t value = 0;
  for (const char c : whole) value = value * 10 + static_cast<uint32_t>(c - '0');
  // Runs for every decimal place, typed or not, padding with zeros so that the scale is the same
  // for each spelling. With two decimals "2.5" goes 2, 25, 250, and "3" goes 3, 30, 300.
  for (size_t i = 0; i < decimals; ++i) {
    value = value * 10 + (i < fraction.size() ? static_cast<uint32_t>(fraction[i] - '0') : 0);
  }
  // Compared in scaled units, so the bounds are exact: for K, "10" is 1000 and passes, while
  // "10.01" is 1001 and does not.
  if (value < low || value > high) return std::nullopt;
  return value;
}

// K x 100 for a K of 1 to 10 with at most two decimals ("3", "2.5", "1.25").
std::optional<uint32_t> ParseKappa(const std::string& text) {
  // Two whole digits are needed for "10"; the range then refuses "11" (1100) and "0.99" (99).
  return ParseFixedPoint(text, 2, 2, 100, 1000);
}

// D x 10000 for a D above 0 and below 1 with at most four decimals ("0.95", ".5").
std::optional<uint32_t> ParseFade(const std::string& text) {
  // The open interval becomes the closed range 1 to 9999: "0" scales to 0 and "1" to 10000, both
  // just outside, and ".5" gives 5000.
  return ParseFixedPoint(text, 1, 4, 1, 9999);
}

// A whole decimal number from low to high; nothing for anything else.
std::optional<int> ParseNumber(const std::string& text, int low, int high) {
  // strtol by itself would skip leading spaces and accept a sign, so the first character must
  // already be a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  // strtol reports overflow only through errno and leaves it alone on success, so a value left
  // from an earlier call would otherwise look like a failure.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The end pointer catches trailing text such as "80x". The range is tested while the value is
  // still a long, so the cast below cannot cut anything off.
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

// Codes for options without a short letter start at 256, above every value an unsigned char can
// hold, so they cannot collide with a letter such as 'm' in the switch or in optopt. Each must
// stay unique.
constexpr int kQualityOption = 256;
constexpr int kAutoOrientOption = 257;
constexpr int kVersionOption = 258;
constexpr int kMemoryLimitOption = 259;
constexpr int kDarkOption = 260;
constexpr int kRejectOption = 261;
constexpr int kKappaOption = 262;
constexpr int kFadeOption = 263;
constexpr int kFramesOption = 264;
constexpr int kFramesOnlyOption = 265;
constexpr int kDepthOption = 266;
constexpr int kMaxJobs = 1024;

// One table for getopt_long; the short options are in the same order.
const option kLongOptions[] = {
    {"mode", required_argument, nullptr, 'm'},
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, 'f'},
    {"quality", required_argument, nullptr, kQualityOption},
    {"auto-orient", no_argument, nullptr, kAutoOrientOption},
    {"jobs", required_argument, nullptr, 'j'},
    {"memory-limit", required_argument, nullptr, kMemoryLimitOption},
    {"dark", required_argument, nullptr, kDarkOption},
    {"reject", optional_argument, nullptr, kRejectOption},
    {"kappa", required_argument, nullptr, kKappaOption},
    {"fade", required_argument, nullptr, kFadeOption},
    {"frames", required_argument, nullptr, kFramesOption},
    {"frames-only", no_argument, nullptr, kFramesOnlyOption},
    {"depth", required_argument, nullptr, kDepthOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};
// ":" first: a missing value comes back as ':' instead of a message from getopt itself.
constexpr const char* kShortOptions = ":m:o:f:j:qh";

// Every refusal in ParseCommandLine is built here, so its action is always kUsageError.
CliParse Error(std::string message) {
  return {CliParse::Action::kUsageError, std::move(message)};
}

// stat follows links, so a link to a folder counts as a folder. A path that does not exist gives
// false, which lets a new output file through.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether output is the same file as one of the inputs: same device and inode, so another name
// for it (a link, "./a.jpg", a path through a link to its folder) counts too. Asked before
// anything is decoded, since the output replaces the file it names.
bool OutputIsAnInput(const std::string& output, const CliOptions& options) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return false;  // not there yet: no input either
  // Dark frames are inputs too: writing over one would destroy it just as it would a photo.
  for (const auto* list : {&options.files, &options.darks}) {
    for (const std::string& path : *list) {
      struct stat in {};
      // "-" stands for standard input here, not for a file of that name, so it is never looked up.
      // An input that cannot be examined counts as different from the output.
      if (path != "-" && ::stat(path.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
          in.st_ino == out.st_ino) {
        return true;
      }
    }
  }
  return false;
}

// Why getopt_long refused a long option as typed ("--qu", "--quiet=1", "--frobnicate").
std::string LongOptionError(const std::string& typed) {
  // With no '=' the count is npos - 2, still far beyond any length, and substr stops at the end of
  // the text. For "--quiet=1" the '=' is at 7, so five characters are taken: "quiet".
  const std::string name = typed.substr(2, typed.find('=') - 2);
  std::vector<const option*> matches;
  for (const option& o : kLongOptions) {
    // The closing row of the table has a null name, from which no std::string may be built.
    if (o.name == nullptr) continue;
    // An exact name beats any longer one it begins, as getopt_long itself decides: "--frames=x"
    // means frames although frames-only starts the same way. Prefixes collected so far are
    // dropped.
    if (name == o.name) {
      matches = {&o};
      break;
    }
    // rfind from position 0 can match only at the start, so this is a prefix test. "--qu" collects
    // both quality and quiet and is reported as ambiguous.
    if (std::string(o.name).rfind(name, 0) == 0) matches.push_back(&o);
  }
  if (matches.empty()) return "unknown option '" + typed + "'";
  if (matches.size() > 1) {
    std::string names;
    for (const option* o : matches)
      names += std::string(names.empty() ? "" : ", ") + "--" + o->name;
    return "ambiguous option '" + typed + "' (" + names + ")";
  }
  // With exactly one match the name was understood, so what getopt_long objected to can only be
  // the value attached to it.
  return std::string("option '--") + matches[0]->name + "' takes no value";
}

}  // namespace

// The encoder found supplies both fields, so "jpg" and "JPEG" end up as the same format. The
// lower-case name is for messages; the MIME type is what the depth checks compare and what the
// caller looks the encoder up by.
std::optional<CliFormat> FormatByName(const std::string& name) {
  // A format's own name ("jpeg", "WebP") or any of its extensions ("jpg", "tif").
  const platform::ImageEncoder* encoder =
      platform::FindImageEncoder(name, platform::EncoderName::kFormat);
  if (encoder == nullptr) return std::nullopt;
  return CliFormat{Lower(encoder->formatName), encoder->mimeType};
}

// Uses the same lookup as FormatByName, so --format and the extension of -o accept the same
// spellings.
std::optional<CliFormat> FormatByExtension(const std::string& path) {
  const platform::ImageEncoder* encoder =
      platform::FindImageEncoder(CKVR_Path(path).GetExtension(), platform::EncoderName::kFormat);
  if (encoder == nullptr) return std::nullopt;
  return CliFormat{Lower(encoder->formatName), encoder->mimeType};
}

// Clears options, fills it while walking argv, then checks the combinations. A bad value returns
// at once, so options may be half filled after an error. When an option is repeated the last one
// wins, except --dark, which collects.
CliParse ParseCommandLine(int argc, char** argv, CliOptions& options) {
  options = CliOptions{};
  optind = 0;  // 0, not 1: glibc then starts afresh, so the table may be parsed more than once
  // Stops getopt_long from printing its own messages, since each error is returned as text
  // instead.
  opterr = 0;
  bool help = false;
  bool version = false;
  std::optional<std::string> formatName;
  for (;;) {
    // GNU getopt_long normally moves operands behind the options as it goes, so files may stand
    // between options; when it returns -1, optind marks the first of them.
    const int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (code == -1) break;
    // An empty value can mean that none was given or that an empty one was typed. Where the
    // difference matters, as for --reject, optarg itself has to be asked.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (code) {
      case 'm': {
        const std::optional<int> mode = ParseMode(value);
        if (!mode) {
          return Error("unknown mode '" + value +
                       "' (normal, mean, average, minimum, min, maximum, max, middle, 0 to 3, "
                       "median, sigma-clip, clip, lighten or darken)");
        }
        options.mode = *mode;
        break;
      }
      case kKappaOption:
        options.kappaHundredths = ParseKappa(value);
        if (!options.kappaHundredths) {
          return Error("--kappa takes a number from 1 to 10 with at most two decimals, not '" +
                       value + "'");
        }
        break;
      case kFadeOption:
        options.fadeTenThousandths = ParseFade(value);
        if (!options.fadeTenThousandths) {
          return Error(
              "--fade takes a number above 0 and below 1 with at most four decimals, not '" +
              value + "'");
        }
        break;
      case kFramesOption:
        // An empty value, as in "--frames=", satisfies required_argument, so getopt_long does not
        // refuse it.
        if (value.empty()) return Error("--frames takes the folder to write the frames in");
        options.frames = value;
        break;
      case kFramesOnlyOption:
        options.framesOnly = true;
        break;
      case 'o':
        options.output = value;
        break;
      case 'f':
        // Only the text is kept for now. It is looked up after the loop, so --help still works
        // beside an unknown format, and its presence later decides the format of the frames.
        formatName = value;
        break;
      case kQualityOption: {
        options.quality = ParseNumber(value, 1, 100);
        if (!options.quality)
          return Error("--quality takes a number from 1 to 100, not '" + value + "'");
        break;
      }
      case kAutoOrientOption:
        options.autoOrient = true;
        break;
      case kDepthOption:
        if (value != "8" && value != "16")
          return Error("--depth takes 8 or 16, not '" + value + "'");
        options.depth = value == "8" ? 8 : 16;
        break;
      case 'j': {
        options.jobs = ParseNumber(value, 1, kMaxJobs);
        if (!options.jobs) {
          return Error("--jobs takes a number from 1 to " + std::to_string(kMaxJobs) + ", not '" +
                       value + "'");
        }
        break;
      }
      case kMemoryLimitOption:
        options.memoryLimit = platform::ParseByteSize(value);
        if (!options.memoryLimit) {
          return Error("--memory-limit takes a size such as 512M or 4G, not '" + value + "'");
        }
        break;
      case kDarkOption:
        if (value.empty()) return Error("--dark takes the name of a dark frame");
        options.darks.push_back(value);
        break;
      case kRejectOption:
        // A null optarg is a bare --reject and takes the default; "--reject=" gives an empty
        // string, which ParseNumber refuses. Being optional, the value must be joined by '=': in
        // "--reject 5" the 5 becomes a file name.
        options.rejectK =
            optarg == nullptr ? kDefaultRejectK : ParseNumber(value, kMinRejectK, kMaxRejectK);
        if (!options.rejectK) {
          return Error("--reject takes a number from " + std::to_string(kMinRejectK) + " to " +
                       std::to_string(kMaxRejectK) + ", not '" + value + "'");
        }
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        help = true;
        break;
      case kVersionOption:
        version = true;
        break;
      // The leading ':' in kShortOptions is what makes a missing value arrive here and not as '?'.
      case ':': {
        // optopt is the option's code; what was typed tells the short form from the long.
        const std::string typed = argv[optind - 1];
        if (typed.rfind("--", 0) == 0) {
          return Error("option '" + typed.substr(0, typed.find('=')) + "' needs a value");
        }
        // The letter comes from optopt because the typed word may bundle several: for "-qm" with
        // nothing after it, the message names -m.
        return Error(std::string("option '-") + static_cast<char>(optopt) + "' needs a value");
      }
      default: {  // '?'
        // An unknown short option sets optopt to its letter; a long option that getopt_long
        // refused leaves 0 there, or its own code when it was given a value it does not take.
        const bool known = std::any_of(std::begin(kLongOptions), std::end(kLongOptions),
                                       [](const option& o) { return o.name && o.val == optopt; });
        if (optopt == 0 || known) return Error(LongOptionError(argv[optind - 1]));
        return Error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
      }
    }
  }
  // The files must be stored before the checks below, which search them for "-" and for the
  // output. Their number is not checked here; too few of them surface as the run's own
  // kTooFewFiles result.
  for (int i = optind; i < argc; ++i) options.files.push_back(argv[i]);
  // Help and version are answered before the combinations are checked, so "--help --frames-only"
  // still shows the help. A malformed value has already returned from the loop, and help wins over
  // version.
  if (help) return {CliParse::Action::kHelp, {}};
  if (version) return {CliParse::Action::kVersion, {}};

  if (formatName) {
    options.format = FormatByName(*formatName);
    if (!options.format) {
      return Error("unknown format '" + *formatName + "' (bmp, png, jpeg, tiff or webp)");
    }
    if (!options.output && !options.frames) {
      return Error("--format sets the format of -o; without -o the output is always a BMP");
    }
  }
  if (options.output) {
    const std::string& out = *options.output;
    // "-" is taken first because it names no file: it has no extension to read a format from, and
    // the file system checks below do not apply to it.
    if (out == "-") {
      if (!options.format) return Error("writing to standard output (-o -) needs --format");
    } else if (IsFolder(out)) {
      return Error("'" + out + "' is a folder; -o takes the name of the file to write");
    } else if (OutputIsAnInput(out, options)) {
      // A format given with --format wins over the extension, so "-f png -o a.jpg" writes a PNG
      // under that name.
      return Error("-o " + out + " is one of the inputs");
    } else if (!options.format) {
      options.format = FormatByExtension(out);
      if (!options.format) {
        return Error("cannot tell the format of '" + out +
                     "' (use .bmp, .png, .jpg, .jpeg, .tif, .tiff or .webp, or --format)");
      }
    }
  }
  // Only an explicit --format reaches the frames; the extension of -o does not, so "-o a.png
  // --frames=d" writes JPEG frames. This has to come before the reset below, which may empty
  // options.format.
  options.frameFormat = formatName ? *options.format : *FormatByName("jpeg");
  if (!options.output) options.format.reset();  // --format only for the frames
  if (options.fadeTenThousandths && options.mode != kMaximumMix && options.mode != kLightenMix) {
    return Error("--fade takes -m maximum or -m lighten");
  }
  if (options.frames && (options.mode == kMedianMix || options.mode == kSigmaClipMix)) {
    return Error(
        "--frames does not take -m median or -m sigma-clip: each frame would cost a "
        "pass over its inputs");
  }
  // Judged by MIME type, so it holds for whichever name or extension picked the format.
  const auto holdsSixteenBits = [](const CliFormat& format) {
    return format.mimeType == "image/png" || format.mimeType == "image/tiff";
  };
  // False only when both frames options are given. A lone --frames-only counts as writing an
  // output here and is refused further down.
  const bool writesOutput = !options.framesOnly || !options.frames;
  // An empty format means the default BMP, so --depth 16 without -o is refused too. When --depth
  // is absent the comparison is false and none of the depth checks apply.
  if (options.depth == 16 && writesOutput &&
      (!options.format || !holdsSixteenBits(*options.format))) {
    return Error("--depth 16 writes PNG or TIFF only, not " +
                 (options.format ? options.format->name : std::string("bmp")));
  }
  // Checked apart from the output, since the two formats can differ: "--depth 16 -o a.png
  // --frames=d" passes the check above and fails here, because the frames are still JPEG.
  if (options.depth == 16 && options.frames && !holdsSixteenBits(options.frameFormat)) {
    return Error("--depth 16 writes PNG or TIFF frames only, not " + options.frameFormat.name +
                 (formatName ? "" : " (the frames' default: give --format png or tiff)"));
  }
  if (options.framesOnly && !options.frames) return Error("--frames-only needs --frames");
  if (options.framesOnly && options.output && *options.output == "-") {
    return Error("--frames-only writes no output, so -o - has nothing to write");
  }
  if (options.autoOrient && (options.fadeTenThousandths || options.frames)) {
    return Error("--fade and --frames do not combine with --auto-orient");
  }
  if (options.kappaHundredths && options.mode != kSigmaClipMix) {
    return Error("--kappa sets the K of -m sigma-clip");
  }
  // Photos and darks are counted together because both draw on the same stream. The caller
  // replaces a single "-" by the path of its copy and relies on there being no second one.
  const auto stdinReads = std::count(options.files.begin(), options.files.end(), "-") +
                          std::count(options.darks.begin(), options.darks.end(), "-");
  if (stdinReads > 1) return Error("standard input (-) can be read only once");
  // Only the photos are searched: a dark frame from standard input may be combined with --reject.
  if (options.rejectK && std::count(options.files.begin(), options.files.end(), "-") > 0) {
    return Error("--reject looks at every input twice, and standard input (-) can be read once");
  }
  if (options.autoOrient && (options.rejectK || !options.darks.empty())) {
    return Error("--dark and --reject do not combine with --auto-orient");
  }
  // Reached only when every check has passed, so the caller must look at the action before it uses
  // options.
  return {};
}
