// quillmere-mix: the mix run from the command line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/options.h"
#include "cli/progress_bar.h"
#include "mix/calibration.h"
#include "mix/frame_rejection.h"
#include "mix/mix_run.h"
#include "mix/prefix_mix.h"
#include "mix/stream_mix.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/image_metadata.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/threads.h"
#include "platform/types.h"
#include "platform/window.h"
#include "toolkit/core/path.h"

namespace {

std::string Reason(int err) {
  return std::error_code(err, std::generic_category()).message();
}

void SayError(const std::string& message) {
  std::cerr << kCliProgram << ": " << message << "\n";
}

int UsageError(const std::string& message) {
  SayError(message);
  std::cerr << kCliUsage << "\n";
  return 2;
}

// Writes all of text to standard output; false (errno set) when it could not.
bool WriteOut(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int PrintOut(const std::string& text) {
  if (WriteOut(text.data(), text.size())) return 0;
  SayError("cannot write to standard output: " + Reason(errno));
  return 1;
}

// Copies standard input into a scratch file that nothing outlives. It stops as soon as the
// first bytes are no picture, and at the memory budget (or the largest file any picture could
// need, when that is less): endless input is refused long before it fills a disk.
// error is what is wrong with the input when refused is set, else why it could not be read.
std::unique_ptr<platform::ScratchFile> ReadStandardInput(std::string& error, bool& refused) {
  refused = false;
  std::unique_ptr<platform::ScratchFile> scratch = platform::ScratchFile::Create("stdin");
  if (!scratch) {
    error = platform::LastError();
    return nullptr;
  }
  const uint64_t limit = std::min(platform::kMaxImageFileBytes, platform::MemoryBudget());
  std::vector<uint8_t> buffer(1 << 16);
  std::vector<uint8_t> head;  // until it tells whether this is a picture at all
  bool judged = false;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Reason(errno);
      return nullptr;
    }
    if (!judged) {
      head.insert(head.end(), buffer.begin(), buffer.begin() + n);
      if (head.size() >= platform::kSniffBytes || n == 0) {
        if (!platform::SniffImageFormat(head.data(), head.size())) {
          error = "not an image file";
          refused = true;
          return nullptr;
        }
        judged = true;
        head = {};
      }
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limit) {
      refused = true;
      error = limit < platform::kMaxImageFileBytes
                  ? "more than the memory budget of " + platform::FormatBytes(limit) + " (" +
                        platform::MemoryBudgetSource() + ")"
                  : "more than any picture needs";
      return nullptr;
    }
    try {
      scratch->Output()->Write(buffer.data(), static_cast<size_t>(n));
    } catch (const platform::FileError& e) {
      error = "cannot keep a copy: " + e.Reason();
      return nullptr;
    }
  }
  return scratch;
}

// Copies the written file to standard output.
bool CopyToStandardOutput(const std::string& path, std::string& error) {
  std::unique_ptr<platform::File> file = platform::File::Open(path, platform::File::Mode::Read);
  if (!file) {
    error = platform::LastError();
    return false;
  }
  std::vector<char> buffer(1 << 16);
  for (size_t n; (n = file->Read(buffer.data(), buffer.size())) > 0;) {
    if (!WriteOut(buffer.data(), n)) {
      error = Reason(errno);
      return false;
    }
  }
  return true;
}

// The mix run's host for a terminal: no window, no preview; what to say is decided from the
// run's outcome once it is over.
class CommandLineHost : public WindowlessMixHost {
 public:
  void Progress(MixStage stage, int done, int total) override {
    const std::optional<double> fraction =
        total > 0 && stage != MixStage::kWriting
            ? std::optional<double>(static_cast<double>(done) / total)
            : std::nullopt;
    bar_.Show(StageName(stage), fraction);
  }
  void ClearProgress() { bar_.Clear(); }

 private:
  static const char* StageName(MixStage stage) {
    switch (stage) {
      case MixStage::kLooking:
        return "looking";
      case MixStage::kLoading:
        return "loading";
      case MixStage::kMixing:
        return "mixing";
      case MixStage::kWriting:
        break;
    }
    return "writing";
  }
  ProgressBar bar_{
      [](std::string_view text) { std::cerr << text << std::flush; },
      [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      TerminalColumns(STDERR_FILENO)};
};

int Run(int argc, char** argv) {
  // A closed pipe on standard output is a failed write (exit 1), not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  CliOptions options;
  const CliParse parse = ParseCommandLine(argc, argv, options);
  switch (parse.action) {
    case CliParse::Action::kUsageError:
      return UsageError(parse.error);
    case CliParse::Action::kHelp:
      return PrintOut(std::string(kCliUsage) + "\n" + kCliHelp);
    case CliParse::Action::kVersion:
      return PrintOut(std::string(kCliVersion) + "\n");
    case CliParse::Action::kRun:
      break;
  }
  if (options.jobs) platform::LimitUsableCores(static_cast<size_t>(*options.jobs));
  if (options.memoryLimit) platform::SetMemoryBudget(*options.memoryLimit);

  platform::ImagingSession session;
  CommandLineHost host;
  MixRequest request;
  request.mode = options.mode;
  if (options.kappaHundredths) request.kappaHundredths = *options.kappaHundredths;
  request.autoOrient = options.autoOrient;
  request.depth = options.depth.value_or(0);
  request.progress = !options.quiet && isatty(STDERR_FILENO) == 1;

  // Standard input becomes a file of its own, given to the run in its place (as an input or as
  // a dark).
  std::unique_ptr<platform::ScratchFile> stdinCopy;
  std::vector<std::string> paths = options.files;
  std::vector<std::string>& darks = request.calibration.darks;
  darks = options.darks;
  if (options.rejectK) request.calibration.rejectK = *options.rejectK;
  std::string* dash = nullptr;
  for (auto* list : {&paths, &darks}) {
    const auto found = std::find(list->begin(), list->end(), "-");
    if (found != list->end()) dash = &*found;
  }
  std::string stdinPath;
  if (dash != nullptr && paths.size() >= 2) {
    std::string error;
    bool refused = false;
    stdinCopy = ReadStandardInput(error, refused);
    if (!stdinCopy) {
      // Refused as the run refuses an input; a failed read is the program's trouble.
      if (refused) {
        std::cerr << kFailedMessage << "\n-: " << error << "\n";
      } else {
        SayError("cannot read standard input: " + error);
      }
      return 1;
    }
    *dash = stdinCopy->Path();
    stdinPath = stdinCopy->Path();
  }
  const std::vector<MixFile> files = ProbeMixFiles(paths);

  // The encoder and its options for format (none for a BMP: the run's own writer); false when
  // nothing encodes it. The first input's colour profile goes along, so the colours mean what
  // they meant; it is read once for the output and the frames.
  std::optional<std::vector<uint8_t>> firstProfile;
  const auto encodingFor = [&](const CliFormat& format, const platform::ImageEncoder*& encoder,
                               platform::EncodeOptions& encodeOptions) {
    if (format.mimeType == "image/bmp") return true;
    encoder = platform::FindImageEncoder(format.mimeType);
    if (encoder == nullptr) return false;
    if (options.quality) encodeOptions.quality = *options.quality;
    if (!files.empty()) {
      if (!firstProfile) {
        firstProfile = platform::ReadImageMetadataFile(files.front().path).iccProfile;
      }
      encodeOptions.iccProfile = *firstProfile;
    }
    return true;
  };

  std::unique_ptr<platform::ScratchFile> stdoutCopy;
  const bool toStdout = options.output && *options.output == "-";
  if (options.output) {
    if (toStdout) {
      stdoutCopy = platform::ScratchFile::Name("stdout");
      if (!stdoutCopy) {
        SayError("cannot write to standard output: " + platform::LastError());
        return 1;
      }
      request.outputPath = stdoutCopy->Path();
    } else {
      request.outputPath = *options.output;
    }
    if (!encodingFor(*options.format, request.encoder, request.encodeOptions)) {
      return UsageError("no encoder for " + options.format->name);
    }
  } else if (!stdinPath.empty() && files.size() >= 2) {
    // Standard input's title is "stdin"; first, it puts the output in the current folder.
    std::vector<MixFile> named = files;
    for (MixFile& file : named) {
      if (file.path == stdinPath) file.path = "stdin";
    }
    request.outputPath = MixOutputName(named);
    if (files.front().path == stdinPath) {
      request.outputPath = CKVR_Path(request.outputPath).GetFileName();
    }
  }

  if (options.fadeTenThousandths) request.fadeWeight = FadeWeight(*options.fadeTenThousandths);
  if (options.frames) {
    FrameOptions& frames = request.frames;
    frames.folder = *options.frames;
    frames.only = options.framesOnly;
    if (!encodingFor(options.frameFormat, frames.encoder, frames.encodeOptions)) {
      return UsageError("no encoder for " + options.frameFormat.name);
    }
  }

  const MixOutcome outcome = RunStreamMix(host, request, files);
  // The frames that were written, also when a later one failed.
  std::string framesWritten;
  for (const std::string& frame : outcome.frames) framesWritten += frame + "\n";
  if (!framesWritten.empty() && PrintOut(framesWritten) != 0) return 1;
  host.ClearProgress();
  // Said even with -q: the output is not the mix of every input.
  for (const LeftOutFrame& frame : outcome.leftOut) {
    std::cerr << LeftOutLine(frame.path, frame.brightness, frame.median) << "\n";
  }

  switch (outcome.result) {
    case MixOutcome::Result::kWritten:
      break;
    case MixOutcome::Result::kTooFewFiles:
      std::cerr << kNeedTwoFilesMessage << "\n" << kCliProgram << ": see --help\n";
      return 2;
    case MixOutcome::Result::kFailed: {
      // The scratch copies of standard input and output are "-" to the user.
      MixOutcome said = outcome;
      for (auto* results : {&said.inputs, &said.darks}) {
        for (MixInputResult& result : *results) {
          if (!stdinPath.empty() && result.path == stdinPath) result.path = "-";
        }
      }
      // Wherever a reason names a scratch copy (a write failure names it twice).
      for (const std::string& scratch : {toStdout ? request.outputPath : "", stdinPath}) {
        for (size_t at = 0;
             !scratch.empty() && (at = said.detail.find(scratch, at)) != std::string::npos;) {
          said.detail.replace(at, scratch.size(), "-");
          ++at;
        }
      }
      std::cerr << kFailedMessage << "\n";
      for (const std::string& line : FailureReasons(said)) std::cerr << line << "\n";
      return 1;
    }
  }
  if (toStdout) {
    std::string error;
    bool copied = false;
    try {
      copied = CopyToStandardOutput(outcome.outputPath, error);
    } catch (const platform::FileError& e) {
      error = e.what();
    }
    if (!copied) {
      SayError("cannot write to standard output: " + error);
      return 1;
    }
    return 0;
  }
  if (outcome.outputPath.empty()) return 0;  // --frames-only
  return PrintOut(outcome.outputPath + "\n");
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
