// quillmere-mix: the mix run from the command line.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "mix/mix_engine.h"
#include "mix/mix_run.h"
#include "platform/codecs.h"
#include "platform/types.h"
#include "platform/window.h"
#include "toolkit/core/path.h"
#include "toolkit/images/bmp_alpha32.h"

namespace {

constexpr const char* kProgram = "quillmere-mix";
constexpr const char* kVersion = "quillmere-mix 1.0";
constexpr const char* kUsage =
    "usage: quillmere-mix [-m|--mode MODE] [-o|--output FILE] [-q|--quiet] FILE FILE [FILE...]";
constexpr const char* kHelp =
    "Mixes two or more photos into one, pixel by pixel, and writes a 24-bit BMP named after\n"
    "all inputs (a.jpg b.png -> a-b-Mix.bmp) in the folder of the first file.\n"
    "\n"
    "  -m, --mode MODE    normal   per-channel average of all inputs (the default)\n"
    "                     minimum  at each pixel, the darkest input\n"
    "                     maximum  at each pixel, the brightest input\n"
    "                     middle   at each pixel, the input nearest to mid-grey\n"
    "                     (or 0, 1, 2, 3)\n"
    "  -o, --output FILE  write FILE instead; its extension picks the format:\n"
    "                     .bmp, .png, .jpg, .jpeg, .tif, .tiff or .webp\n"
    "  -q, --quiet        no progress line\n"
    "  -h, --help         show this help\n"
    "      --version      show the version\n"
    "\n"
    "Prints the path of the written file. Exit status: 0 written, 1 the mix failed (nothing\n"
    "is written), 2 wrong usage.\n";

struct Options {
  int mode = kNormalMix;
  std::optional<std::string> output;
  bool quiet = false;
  std::vector<std::string> files;
};

// The encoder for an output extension; null means the 24-bit BMP writer.
struct OutputFormat {
  const platform::ImageEncoder* encoder = nullptr;
};

int UsageError(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n" << kUsage << "\n";
  return 2;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<int> ParseMode(const std::string& text) {
  static const char* const kNames[] = {"normal", "minimum", "maximum", "middle"};
  const std::string lower = Lower(text);
  for (int i = 0; i < 4; ++i) {
    if (lower == kNames[i] || lower == std::to_string(i)) return i;
  }
  return std::nullopt;
}

std::optional<OutputFormat> FormatFor(const std::string& path) {
  const platform::ImageEncoder* encoder =
      platform::FindImageEncoderForExtension(CKVR_Path(path).GetExtension());
  if (encoder == nullptr) return std::nullopt;
  // BMP output comes from the mix's own 24-bit writer, as when no output is named.
  if (encoder->mimeType == "image/bmp") return OutputFormat{};
  return OutputFormat{encoder};
}

// Parses argv; returns an exit code when the program should stop here.
std::optional<int> ParseArguments(int argc, char** argv, Options& options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    }
    if (arg == "--version") {
      std::cout << kVersion << "\n";
      return 0;
    }
    if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    // Options with a value: "-m X", "-mX", "--mode X", "--mode=X".
    std::string name = arg;
    std::optional<std::string> value;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
    }
    const bool isMode = name == "-m" || name == "--mode";
    const bool isOutput = name == "-o" || name == "--output";
    if (!isMode && !isOutput) return UsageError("unknown option '" + arg + "'");
    if (!value) {
      if (i + 1 >= argc) return UsageError("option '" + name + "' needs a value");
      value = argv[++i];
    }
    if (isMode) {
      const std::optional<int> mode = ParseMode(*value);
      if (!mode) {
        return UsageError("unknown mode '" + *value +
                          "' (normal, minimum, maximum, middle, or 0 to 3)");
      }
      options.mode = *mode;
    } else {
      options.output = *value;
    }
  }
  return std::nullopt;
}

// The mix run's host for a terminal: no window, no preview; what to say is decided from the
// run's outcome once it is over.
class CommandLineHost : public MixHost {
 public:
  CommandLineHost(const Options& options, OutputFormat format, bool showProgress)
      : options_(options), format_(format), showProgress_(showProgress) {}

  int SelectedMode() override { return options_.mode; }
  platform::Surface* ClientSurface() override { return nullptr; }
  platform::Rect ClientRect() override { return {}; }
  void Redraw() override {}
  void ShowMessage(const std::string&) override {}
  platform::WindowHandle Window() override { return 0; }

  std::string OutputPath(const std::string& path) override {
    return options_.output ? *options_.output : path;
  }
  int WriteOutput(CKVR_BmpAlpha32& image, const std::string& path) override {
    if (format_.encoder == nullptr) return MixHost::WriteOutput(image, path);
    return SaveImageOpaque(image, path, *format_.encoder);
  }
  bool WantsProgress() override { return showProgress_; }
  void Progress(MixStage stage, int done, int total) override {
    std::string line;
    switch (stage) {
      case MixStage::kLoading:
        line = "loading " + std::to_string(done) + " of " + std::to_string(total);
        break;
      case MixStage::kMixing:
        line = "mixing " + std::to_string(total > 0 ? int64_t{done} * 100 / total : 0) + "%";
        break;
      case MixStage::kWriting:
        line = "writing";
        break;
    }
    if (line == progressLine_) return;
    progressLine_ = line;
    std::cerr << "\r\033[K" << line << std::flush;
  }
  void ClearProgress() {
    if (progressLine_.empty()) return;
    std::cerr << "\r\033[K" << std::flush;
    progressLine_.clear();
  }

 private:
  const Options& options_;
  OutputFormat format_;
  bool showProgress_;
  std::string progressLine_;
};

int Run(int argc, char** argv) {
  Options options;
  if (std::optional<int> code = ParseArguments(argc, argv, options)) return *code;

  OutputFormat format;
  if (options.output) {
    const std::optional<OutputFormat> chosen = FormatFor(*options.output);
    if (!chosen) {
      return UsageError("cannot tell the format of '" + *options.output +
                        "' (use .bmp, .png, .jpg, .jpeg, .tif, .tiff or .webp)");
    }
    format = *chosen;
  }

  platform::ImagingSession session;
  const bool showProgress = !options.quiet && isatty(STDERR_FILENO) == 1;
  CommandLineHost host(options, format, showProgress);
  const MixOutcome outcome = RunMix(host, platform::DropHandle(options.files));
  host.ClearProgress();

  switch (outcome.result) {
    case MixOutcome::Result::kWritten:
      std::cout << outcome.outputPath << "\n";
      return 0;
    case MixOutcome::Result::kTooFewFiles:
      std::cerr << kNeedTwoFilesMessage << "\n";
      return 2;
    case MixOutcome::Result::kFailed:
      break;
  }
  std::cerr << kFailedMessage << "\n";
  for (const std::string& line : FailureReasons(outcome)) std::cerr << line << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << kFailedMessage << "\nout of memory\n";
  } catch (const std::exception& e) {
    std::cerr << kFailedMessage << "\n" << e.what() << "\n";
  }
  return 1;
}
