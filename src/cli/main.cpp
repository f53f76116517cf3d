// quillmere-mix: the mix run from the command line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/options.h"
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

// A file in the process's private temporary folder, removed when this goes.
class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile() {
    if (!path_.empty()) platform::DeleteFile(path_);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Claims name in the temporary folder; the file need not exist yet.
  bool Claim(const std::string& name) {
    const std::string folder = platform::TempFolder();
    if (folder.empty()) return false;
    path_ = folder + name;
    return true;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Copies standard input into the scratch file (named "stdin", which gives its title).
bool ReadStandardInput(ScratchFile& scratch, std::string& error) {
  if (!scratch.Claim("stdin")) {
    error = "no temporary folder for standard input";
    return false;
  }
  std::unique_ptr<platform::File> file =
      platform::File::Open(scratch.Path(), platform::File::Mode::CreateExclusive);
  if (!file) {
    error = platform::LastError();
    return false;
  }
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Reason(errno);
      return false;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > platform::kMaxImageFileBytes) {  // no picture we accept comes from more
      error = "more than any picture needs";
      return false;
    }
    file->Write(buffer.data(), static_cast<size_t>(n));
  }
  file->Close();
  return true;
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
class CommandLineHost : public MixHost {
 public:
  platform::Surface* ClientSurface() override { return nullptr; }
  platform::Rect ClientRect() override { return {}; }
  void Redraw() override {}
  void ShowMessage(const std::string&) override {}
  platform::WindowHandle Window() override { return 0; }

  void Progress(MixStage stage, int done, int total) override {
    std::string line;
    switch (stage) {
      case MixStage::kLooking:
        line = "looking at " + std::to_string(done) + " of " + std::to_string(total);
        break;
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
  std::string progressLine_;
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
  request.progress = !options.quiet && isatty(STDERR_FILENO) == 1;

  // Standard input becomes a file of its own, given to the run in its place (as an input or as
  // a dark).
  ScratchFile stdinCopy;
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
    try {
      if (!ReadStandardInput(stdinCopy, error)) {
        SayError("cannot read standard input: " + error);
        return 1;
      }
    } catch (const platform::FileError& e) {
      SayError(std::string("cannot read standard input: ") + e.what());
      return 1;
    }
    *dash = stdinCopy.Path();
    stdinPath = stdinCopy.Path();
  }
  const std::vector<MixFile> files = ProbeMixFiles(paths);

  ScratchFile stdoutCopy;
  const bool toStdout = options.output && *options.output == "-";
  if (options.output) {
    if (toStdout) {
      if (!stdoutCopy.Claim("stdout")) {
        SayError("no temporary folder for standard output");
        return 1;
      }
      request.outputPath = stdoutCopy.Path();
    } else {
      request.outputPath = *options.output;
    }
    if (options.format->mimeType != "image/bmp") {
      request.encoder = platform::FindImageEncoder(options.format->mimeType);
      if (request.encoder == nullptr) return UsageError("no encoder for " + options.format->name);
      if (options.quality) request.encodeOptions.quality = *options.quality;
      // The first input's colour profile goes along, so the colours mean what they meant.
      if (!files.empty()) {
        request.encodeOptions.iccProfile =
            platform::ReadImageMetadataFile(files.front().path).iccProfile;
      }
    }
  } else if (!stdinPath.empty() && files.size() >= 2 && files.front().path == stdinPath) {
    // Named after standard input first: the current folder, not the scratch one.
    request.outputPath = CKVR_Path(MixOutputName(files)).GetFileName();
  }

  if (options.fadeTenThousandths) request.fadeWeight = FadeWeight(*options.fadeTenThousandths);
  if (options.frames) {
    FrameOptions& frames = request.frames;
    frames.folder = *options.frames;
    frames.only = options.framesOnly;
    if (options.frameFormat.mimeType != "image/bmp") {
      frames.encoder = platform::FindImageEncoder(options.frameFormat.mimeType);
      if (frames.encoder == nullptr) {
        return UsageError("no encoder for " + options.frameFormat.name);
      }
      if (options.quality) frames.encodeOptions.quality = *options.quality;
      if (!files.empty()) {
        frames.encodeOptions.iccProfile =
            platform::ReadImageMetadataFile(files.front().path).iccProfile;
      }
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
      std::cerr << kNeedTwoFilesMessage << "\n";
      return 2;
    case MixOutcome::Result::kFailed: {
      // The scratch copies of standard input and output are "-" to the user.
      MixOutcome said = outcome;
      for (auto* results : {&said.inputs, &said.darks}) {
        for (MixInputResult& result : *results) {
          if (!stdinPath.empty() && result.path == stdinPath) result.path = "-";
        }
      }
      if (toStdout && said.detail.rfind(request.outputPath, 0) == 0) {
        said.detail.replace(0, request.outputPath.size(), "-");
      }
      // A size line may name the copy of standard input.
      if (const size_t at = stdinPath.empty() ? std::string::npos : said.detail.find(stdinPath);
          at != std::string::npos) {
        said.detail.replace(at, stdinPath.size(), "-");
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
