// quillmere-mix as a user runs it: exit codes, stdout, stderr and the files it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mix/mix_engine_deep.h"
#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/image_metadata.h"
#include "platform/limits.h"
#include "platform/types.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

using Outcome = test_support::ProgramRun;

std::string Slurp(const fs::path& path) {
  return test_support::ReadText(path.string());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// rgb with its red rising by one along x.
void WritePng(const fs::path& path, int width, int height, uint32_t rgb) {
  test_support::WritePng(path, width, height, [rgb](int x, int) { return rgb + x * 0x010000u; });
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = work_.Path() / "pics";
    captures_ = work_.Path() / "captures";
    fs::create_directories(root_);
    fs::create_directories(captures_);
    WritePng(root_ / "a.png", 3, 2, 0x0A141E);  // (10, 20, 30), red rising along x
    WritePng(root_ / "b.png", 2, 4, 0xC86432);  // (200, 100, 50)
    { std::ofstream(root_ / "b.txt") << "hello"; }
    fs::create_directories(root_ / "folder");
  }
  // Runs the program in the pictures folder; stderr goes to a terminal when tty is set.
  struct Streams {
    std::string in;         // standard input's bytes
    std::string outDevice;  // standard output into this file instead (/dev/full)
  };
  Outcome Run(const std::vector<std::string>& args, bool tty = false) {
    return Run(args, Streams{}, tty);
  }
  Outcome Run(const std::vector<std::string>& args, const Streams& streams, bool tty = false) {
    std::vector<std::string> argv = {QUILLMERE_MIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ProgramSetup setup;
    setup.dir = root_;
    setup.captures = captures_;
    setup.in = streams.in;
    setup.outDevice = streams.outDevice;
    setup.tty = tty;
    return test_support::RunProgram(std::move(argv), setup);
  }

  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(root_)) files.insert(e.path().filename());
    return files;
  }

  // Top-left pixel of a written file, 0xRRGGBB, through the platform decoder.
  uint32_t TopLeft(const std::string& name, int* width = nullptr, int* height = nullptr) {
    std::unique_ptr<platform::ArgbImage> image = platform::DecodeImageFile((root_ / name).string());
    if (!image) {
      ADD_FAILURE() << name << ": " << platform::LastError();
      return 0;
    }
    if (width) *width = image->Width();
    if (height) *height = image->Height();
    return image->Row(0)[0] & 0xFFFFFF;
  }

  platform::ImagingSession session_;
  test_support::TempDir work_{"cli_test"};
  fs::path root_;
  fs::path captures_;
  const std::set<std::string> inputs_ = {"a.png", "b.png", "b.txt", "folder"};
};

TEST_F(CliTest, MixesInEveryModeAndPrintsThePath) {
  struct Case {
    std::vector<std::string> options;
    uint32_t topLeft;
  };
  const Case cases[] = {
      {{}, 0x693C28},  // (105, 60, 40): the average
      {{"-m", "normal"}, 0x693C28},
      {{"--mode", "minimum"}, 0x0A141E},
      {{"--mode=1"}, 0x0A141E},
      {{"-m2"}, 0xC86432},
      {{"-m", "Maximum"}, 0xC86432},
      {{"-m", "middle"}, 0xC86432},  // grey distance 178 against 324
      {{"-q", "-m", "3"}, 0xC86432},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"a.png", "b.png"});
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "a-b-Mix.bmp\n");
    EXPECT_EQ(r.err, "");
    int width = 0, height = 0;
    EXPECT_EQ(TopLeft("a-b-Mix.bmp", &width, &height), c.topLeft);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 4);
  }
}

TEST_F(CliTest, NamesAfterAllInputsInTheFirstFolder) {
  fs::create_directories(root_ / "sub");
  WritePng(root_ / "sub/-c.x.png", 2, 2, 0);
  const Outcome r = Run({"--", "sub/-c.x.png", "a.png", "b.png"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "sub/-c.x-a-b-Mix.bmp\n");
  EXPECT_TRUE(fs::exists(root_ / "sub/-c.x-a-b-Mix.bmp"));
}

TEST_F(CliTest, WritesTheOutputOptionInTheFormatOfItsExtension) {
  struct Case {
    const char* name;
    bool lossless;
  };
  const Case cases[] = {{"out.bmp", true},   {"out.png", true},  {"OUT.PNG", true},
                        {"out.tif", true},   {"out.tiff", true}, {"out.jpg", false},
                        {"out.jpeg", false}, {"out.webp", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Run({"-m", "maximum", "-o", c.name, "a.png", "b.png"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.name) + "\n");
    int width = 0, height = 0;
    const uint32_t p = TopLeft(c.name, &width, &height);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 4);
    if (c.lossless) {
      EXPECT_EQ(p, 0xC86432u);
    } else {
      EXPECT_NEAR(static_cast<int>(p >> 16), 0xC8, 12);
    }
    EXPECT_FALSE(fs::exists(root_ / "a-b-Mix.bmp"));
  }
  const Outcome r = Run({"--output=later.png", "a.png", "b.png"});
  EXPECT_EQ(r.out, "later.png\n");
}

TEST_F(CliTest, UsageErrorsWriteNothingAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"-x", "a.png", "b.png"},
      {"--frobnicate", "a.png", "b.png"},
      {"a.png", "b.png", "-m"},
      {"-m", "purple", "a.png", "b.png"},
      {"-o", "out.gif", "a.png", "b.png"},
      {"-o", "out", "a.png", "b.png"},
      {"a.png", "b.png", "--output"},
      {"--memory-limit", "lots", "a.png", "b.png"},
      {"-o", "folder", "a.png", "b.png"},
      {"-o", "-", "a.png", "b.png"},
      {"--qu", "a.png", "b.png"},
      {"-m", "clip", "--kappa", "11", "a.png", "b.png"},
      {"-m", "clip", "--kappa=0.5", "a.png", "b.png"},
      {"-m", "clip", "--kappa", "2.125", "a.png", "b.png"},
      {"-m", "median", "--kappa", "2", "a.png", "b.png"},
      {"--depth", "16", "-o", "x.jpg", "a.png", "b.png"},
      {"--depth", "16", "-o", "x.webp", "a.png", "b.png"},
      {"--depth", "16", "a.png", "b.png"},
      {"--depth", "12", "-o", "x.png", "a.png", "b.png"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("quillmere-mix: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("usage: quillmere-mix ", 0), 0u);
    EXPECT_EQ(Files(), inputs_);
  }
}

// -o naming an input, under any of its names, is refused before anything is read: the input
// is still there, unchanged. A new name, or another file that exists, is fine.
TEST_F(CliTest, AnOutputThatIsOneOfTheInputsIsRefused) {
  fs::create_hard_link(root_ / "a.png", root_ / "hard.png");
  fs::create_symlink("a.png", root_ / "soft.png");
  fs::create_directory_symlink(".", root_ / "here");
  const std::string before = Slurp(root_ / "a.png");
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"a.png", "b.png", "-o", "a.png"}, "a.png"},
      {{"-o", "./b.png", "a.png", "b.png"}, "./b.png"},
      {{"-o", "hard.png", "a.png", "b.png"}, "hard.png"},
      {{"-o", "soft.png", "a.png", "b.png"}, "soft.png"},
      {{"-o", "here/a.png", "a.png", "b.png"}, "here/a.png"},
      {{"-o", "a.png", "--dark", "a.png", "b.png", "b.png"}, "a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err).at(0),
              "quillmere-mix: -o " + std::string(c.named) + " is one of the inputs");
    EXPECT_EQ(Slurp(root_ / "a.png"), before);
  }
  fs::copy_file(root_ / "b.png", root_ / "other.png");
  for (const char* target : {"new.png", "other.png"}) {
    SCOPED_TRACE(target);
    const Outcome r = Run({"-o", target, "a.png", "b.png"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(target) + "\n");
  }
}

TEST_F(CliTest, AMixAboveTheMemoryLimitFailsAtOnceNamingIt) {
  // Even streamed, a progressive JPEG keeps every coefficient until its last scan.
  fs::copy_file(fs::path(QUILLMERE_FIXTURES) / "images/jpeg_gray_progressive.jpg", root_ / "c.jpg");
  const Outcome r = Run({"--memory-limit=100", "a.png", "c.jpg"});
  EXPECT_EQ(r.code, 1);
  // The input that needs the memory on its own is named, not the output.
  EXPECT_NE(r.err.find("c.jpg: decoding it needs "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("more than the memory budget of 100 bytes (--memory-limit)"),
            std::string::npos)
      << r.err;
  std::set<std::string> files = inputs_;
  files.insert("c.jpg");
  EXPECT_EQ(Files(), files);  // nothing written
}

// An output wider than its format holds fails before any input is decoded: a damaged input
// (its header sound, 64 x 64) is not reached, and nothing is written.
TEST_F(CliTest, AnOutputTooLargeForItsFormatFailsBeforeDecoding) {
  fs::copy_file(fs::path(QUILLMERE_FIXTURES) / "images/png_truncated.png", root_ / "cut.png");
  const struct {
    const char* output;
    int width;
    const char* reason;  // null: written
  } cases[] = {
      {"out.jpg", 70000,
       "out.jpg: a JPEG holds at most 65500 x 65500 pixels; the mix is 70000 x 64"},
      {"out.webp", 20000,
       "out.webp: a WebP holds at most 16383 x 16383 pixels; the mix is 20000 x 64"},
      {"out.jpg", 20000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + std::string(" ") + std::to_string(c.width));
    WritePng(root_ / "wide.png", c.width, 1, 0x102030);
    std::vector<std::string> args = {"-o", c.output, "a.png", "wide.png"};
    if (c.reason) args.push_back("cut.png");
    const Outcome r = Run(args);
    if (!c.reason) {
      EXPECT_EQ(r.code, 0) << r.err;
      const std::optional<platform::ImageHeader> out =
          platform::ProbeImageFile((root_ / c.output).string(), nullptr);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->width, c.width);
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"Failed !", c.reason})) << r.err;
    EXPECT_FALSE(fs::exists(root_ / c.output));
  }
}

TEST_F(CliTest, FewerThanTwoFiles) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.png"}, {"-q", "a.png"}}) {
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "At least two images files are needed !\nquillmere-mix: see --help\n");
    EXPECT_EQ(Files(), inputs_);
  }
}

TEST_F(CliTest, HelpAndVersion) {
  for (const char* help : {"--help", "-h"}) {
    const Outcome r = Run({help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("usage: quillmere-mix [OPTION]... FILE FILE [FILE]...\n", 0), 0u);
    for (const char* option : {"--mode", "--output", "--format", "--quality", "--auto-orient",
                               "--jobs", "--quiet", "--version"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // What minimum and maximum mean, next to the per-channel ones people compare them with.
    for (const char* words : {"minimum", "whole pixel", "r+g+b", "on a tie the first",
                              "ImageMagick's and libvips' min and max work"}) {
      EXPECT_NE(r.out.find(words), std::string::npos) << words;
    }
    EXPECT_EQ(r.err, "");
  }
  const Outcome r = Run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "quillmere-mix 1.0\n");
}

TEST_F(CliTest, AFailedRunNamesEveryUnreadableInput) {
  const Outcome r = Run({"b.txt", "a.png", "folder", "missing.png", "b.png"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], "Failed !");
  EXPECT_EQ(lines[1], "b.txt: not an image file");
  const char* prefixes[] = {"folder: ", "missing.png: "};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[2 + i].rfind(prefixes[i], 0), 0u) << lines[2 + i];
    EXPECT_GT(lines[2 + i].size(), std::string(prefixes[i]).size() + 3) << lines[2 + i];
  }
  EXPECT_EQ(Files(), inputs_);
}

TEST_F(CliTest, AnOutputThatCannotBeWritten) {
  for (const char* target : {"nowhere/out.png", "nowhere/out.bmp", "/proc/out.png"}) {
    SCOPED_TRACE(target);
    const Outcome r = Run({"-o", target, "a.png", "b.png"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "Failed !");
    EXPECT_EQ(lines[1].rfind(std::string(target) + ": ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].find(target, 1), std::string::npos) << "named twice: " << lines[1];
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  }
}

TEST_F(CliTest, ProgressOnlyOnATerminalAndNotWhenQuiet) {
  {
    // Containers and some CI runners have no pseudo-terminals at all.
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      GTEST_SKIP() << "no pseudo-terminal can be opened here (" << std::strerror(errno) << ")";
    }
    close(master);
    close(slave);
  }
  const Outcome shown = Run({"a.png", "b.png"}, true);
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, "a-b-Mix.bmp\n");
  // The first stage is drawn at once (a run this small is over before the next redraw).
  EXPECT_EQ(shown.err.rfind("\r\033[Kloading [", 0), 0u) << shown.err;
  EXPECT_NE(shown.err.find("0:00 elapsed"), std::string::npos) << shown.err;
  const std::string clear = "\r\033[K";
  ASSERT_GE(shown.err.size(), clear.size());
  EXPECT_EQ(shown.err.substr(shown.err.size() - clear.size()), clear);

  const Outcome quiet = Run({"--quiet", "a.png", "b.png"}, true);
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");

  const Outcome failed = Run({"a.png", "b.txt"}, true);
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find(clear + "Failed !"), std::string::npos) << failed.err;
}

// A run as another program starts it, with TMPDIR of its own and, when fileLimit is set, a
// file-size limit (ulimit -f); standard input is a pipe that input is written to and then,
// unless keepOpen, closed. onStarted runs once the private temporary folder exists, with the
// child's pid.
struct Started {
  int status = 0;
  std::string err;
};
Started RunWithPipe(const fs::path& folder, const fs::path& tmpdir,
                    const std::vector<std::string>& args, const std::string& input, bool keepOpen,
                    long fileLimit, const std::function<void(pid_t)>& onStarted) {
  std::vector<std::string> argv_s = {QUILLMERE_MIX_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  const fs::path err = tmpdir.parent_path() / "err";
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    // A shell without job control starts background jobs with SIGINT ignored, and the program
    // rightly keeps an ignored signal ignored: give the run the dispositions a terminal gives.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
    if (fileLimit > 0) {
      const rlimit limit{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int o = open("/dev/null", O_WRONLY);
    dup2(pipeFds[0], 0);
    dup2(o, 1);
    dup2(e, 2);
    close(pipeFds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[0]);
  // A run that stops reading early closes the pipe: a failed write here, not a SIGPIPE.
  const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] ssize_t n = write(pipeFds[1], input.data(), input.size());
  std::signal(SIGPIPE, oldPipe);
  if (!keepOpen) close(pipeFds[1]);
  Started result;
  bool ended = false;
  if (onStarted) {
    // The run has made its private folder once it lists there (it waits on the pipe).
    while (fs::is_empty(tmpdir) && !ended) {
      ended = waitpid(pid, &result.status, WNOHANG) == pid;
      usleep(1000);
    }
    if (!ended) onStarted(pid);
  }
  if (!ended) waitpid(pid, &result.status, 0);
  if (keepOpen) close(pipeFds[1]);
  result.err = test_support::ReadText(err.string());
  return result;
}

// Nothing is left behind by a signal during the copy of standard input (with -o - too), nor by
// a file-size limit that stops a write: no scratch folder, no temporary file, no partial output.
TEST_F(CliTest, SignalsAndFileSizeLimitsLeaveNothingBehind) {
  const fs::path tmpdir = work_.Path() / "tmp";
  fs::create_directories(tmpdir);
  const std::string png = Slurp(root_ / "a.png");
  const std::set<std::string> before = Files();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-", "b.png"}, {"-o", "-", "--format", "png", "-", "b.png"}}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(args[0] + " " + std::to_string(sig));
      const Started run = RunWithPipe(root_, tmpdir, args, png.substr(0, png.size() / 2), true, 0,
                                      [sig](pid_t pid) { kill(pid, sig); });
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == sig) << run.status;
      EXPECT_TRUE(fs::is_empty(tmpdir));
      EXPECT_EQ(Files(), before);
    }
  }
  // A 2 KiB file-size limit: the output (and a copy of standard input) cannot be written.
  WritePng(root_ / "wide.png", 300, 200, 0x102030);
  const std::set<std::string> withWide = Files();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "out.bmp", "wide.png", "wide.png"},
        {"-o", "out.bmp", "-", "wide.png"},
        {"-o", "-", "--format", "bmp", "wide.png", "wide.png"}}) {
    SCOPED_TRACE(args[2]);
    const std::string input = Slurp(root_ / "wide.png") + std::string(4096, '\0');
    const Started run = RunWithPipe(root_, tmpdir, args, input, false, 2048, nullptr);
    ASSERT_TRUE(WIFEXITED(run.status)) << "killed by a signal: " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_NE(run.err.find("larger than the file-size limit allows"), std::string::npos) << run.err;
    for (const char* scratch : {"/proc/", ".tmp", "stdin", "/quillmere-"}) {
      EXPECT_EQ(run.err.find(scratch), std::string::npos) << run.err;  // no scratch name
    }
    EXPECT_TRUE(fs::is_empty(tmpdir));
    EXPECT_EQ(Files(), withWide);
  }
}

// Endless standard input stops at the memory budget, and a non-picture at its first bytes.
TEST_F(CliTest, EndlessStandardInputStopsAtTheBudget) {
  const fs::path tmpdir = work_.Path() / "tmp";
  fs::create_directories(tmpdir);
  const std::string png = Slurp(root_ / "a.png");
  const Started big = RunWithPipe(root_, tmpdir, {"--memory-limit", "1M", "-", "b.png"},
                                  png + std::string(3 << 20, '\0'), false, 0, nullptr);
  ASSERT_TRUE(WIFEXITED(big.status));
  EXPECT_EQ(WEXITSTATUS(big.status), 1);
  EXPECT_EQ(Lines(big.err),
            (std::vector<std::string>{
                "Failed !", "-: more than the memory budget of 1.0 MiB (--memory-limit)"}));
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

TEST_F(CliTest, StandardInputAndOutput) {
  const std::string a = Slurp(root_ / "a.png");
  ASSERT_EQ(Run({"-o", "ref.png", "a.png", "b.png"}).code, 0);

  // Piped in and out, the same bytes as through files.
  const Outcome piped = Run({"-o", "-", "--format", "png", "-", "b.png"}, {a, ""});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, Slurp(root_ / "ref.png"));

  // Standard input first: named stdin, written in the current folder.
  const Outcome named = Run({"b.png", "-"}, {a, ""});
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(named.out, "b-stdin-Mix.bmp\n");
  const Outcome first = Run({"-", "./b.png"}, {a, ""});
  EXPECT_EQ(first.out, "stdin-b-Mix.bmp\n");
  EXPECT_TRUE(fs::exists(root_ / "stdin-b-Mix.bmp"));

  const Outcome notImage = Run({"-", "b.png"}, {"hello", ""});
  EXPECT_EQ(notImage.code, 1);
  EXPECT_EQ(Lines(notImage.err), (std::vector<std::string>{"Failed !", "-: not an image file"}));

  // A failed write to standard output, of the picture or of the printed path, exits 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"a.png", "b.png"},
        std::vector<std::string>{"-o", "-", "-f", "bmp", "a.png", "b.png"},
        std::vector<std::string>{"--version"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome full = Run(args, {"", "/dev/full"});
    EXPECT_EQ(full.code, 1);
    EXPECT_EQ(full.err,
              "quillmere-mix: cannot write to standard output: No space left on device\n");
  }
}

// A JPEG whose EXIF block says it must be turned a quarter clockwise (orientation 6): 32 x 16,
// the left half red, the right half blue.
std::string OrientationSixJpeg(const fs::path& work) {
  std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(32, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) image->Row(y)[x] = x < 16 ? 0xFFFF0000u : 0xFF0000FFu;
  }
  const platform::ImageEncoder* jpeg = platform::FindImageEncoder("image/jpeg");
  if (jpeg == nullptr) {
    ADD_FAILURE() << "no JPEG encoder";
    return {};
  }
  EXPECT_TRUE(platform::EncodeImageFile(*image, (work / "plain.jpg").string(), *jpeg));
  return test_support::WithExifOrientation(Slurp(work / "plain.jpg"), 6);
}

TEST_F(CliTest, AutoOrientTurnsInputsUpright) {
  { std::ofstream(root_ / "six.jpg", std::ios::binary) << OrientationSixJpeg(captures_); }
  struct Case {
    std::vector<std::string> options;
    int width, height;
    uint32_t first, last;  // top-left and bottom-right, 0xRRGGBB
  };
  const Case cases[] = {
      {{}, 32, 16, 0xFF0000, 0x0000FF},                 // as stored
      {{"--auto-orient"}, 16, 32, 0xFF0000, 0x0000FF},  // red on top, blue below
      // Held whole to be turned, the stacking modes still stack: with a white third input the
      // median and darken keep the picture (the mean would not).
      {{"--auto-orient", "-m", "median", "white.png"}, 16, 32, 0xFF0000, 0x0000FF},
      {{"--auto-orient", "-m", "darken", "white.png"}, 16, 32, 0xFF0000, 0x0000FF},
  };
  test_support::WritePng(root_ / "white.png", 16, 32, [](int, int) { return 0xFFFFFFu; });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", "turned.png", "six.jpg", "six.jpg"});
    const Outcome r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::unique_ptr<platform::ArgbImage> out =
        platform::DecodeImageFile((root_ / "turned.png").string());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Width(), c.width);
    ASSERT_EQ(out->Height(), c.height);
    auto near = [](uint32_t got, uint32_t want) {
      for (int shift : {16, 8, 0}) {
        if (std::abs(static_cast<int>(got >> shift & 0xFF) -
                     static_cast<int>(want >> shift & 0xFF)) > 40) {
          return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(near(out->Row(2)[2] & 0xFFFFFF, c.first)) << std::hex << out->Row(2)[2];
    EXPECT_TRUE(near(out->Row(c.height - 3)[c.width - 3] & 0xFFFFFF, c.last));
  }
}

TEST_F(CliTest, EveryEncodedFormatCarriesTheFirstProfileAndQuality) {
  std::vector<uint8_t> png;
  {
    const std::string a = Slurp(root_ / "a.png");
    png.assign(a.begin(), a.end());
  }
  std::vector<uint8_t> profile(900);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(platform::EmbedIccProfile(png, profile));
  {
    std::ofstream(root_ / "icc.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), png.size());
  }

  for (const char* name : {"out.png", "out.jpg", "out.tif", "out.webp", "out.bmp"}) {
    SCOPED_TRACE(name);
    const Outcome r = Run({"-o", name, "icc.png", "b.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    const bool carries = std::string(name) != "out.bmp";
    EXPECT_EQ(platform::ReadImageMetadataFile((root_ / name).string()).iccProfile,
              carries ? profile : std::vector<uint8_t>{});
    int width = 0;
    TopLeft(name, &width);
    EXPECT_EQ(width, 3);
  }
  // Lower quality, smaller file; the default is that of --quality 90.
  WritePng(root_ / "big.png", 64, 64, 0x336699);
  for (const char* ext : {".jpg", ".webp"}) {
    SCOPED_TRACE(ext);
    std::vector<uintmax_t> sizes;
    for (const std::vector<std::string>& quality :
         {std::vector<std::string>{"--quality", "5"}, std::vector<std::string>{"--quality=90"},
          std::vector<std::string>{}}) {
      std::vector<std::string> args = quality;
      const std::string out = std::string("q") + std::to_string(sizes.size()) + ext;
      args.insert(args.end(), {"-o", out, "big.png", "a.png"});
      ASSERT_EQ(Run(args).code, 0);
      sizes.push_back(fs::file_size(root_ / out));
    }
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[1], sizes[2]);
  }
}

TEST_F(CliTest, JobsLimitsTheThreadsAndKeepsTheResult) {
  for (const char* jobs : {"1", "2", "1024"}) {
    const Outcome r = Run({"-j", jobs, "-o", std::string("j") + jobs + ".bmp", "a.png", "b.png"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(root_ / (std::string("j") + jobs + ".bmp")), Slurp(root_ / "j1.bmp"));
  }
}

}  // namespace

// Inputs of every kind, good and bad: the committed fixtures and a sample of each fuzz corpus,
// mixed in pairs and triples (a file with itself, two bad files, good and bad together) to every
// output format. A run either writes its file and exits 0, or says "Failed !" with one line per
// bad input, writes nothing and exits 1; it never dies on a signal.
TEST_F(CliTest, EveryMixOfGoodAndBadInputsEndsInAFileOrAReasonPerBadInput) {
  const fs::path fixtures(QUILLMERE_FIXTURES);
  std::vector<fs::path> sources;
  auto filesOf = [](const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  for (const char* folder : {"images", "bmp"}) {
    for (const fs::path& file : filesOf(fixtures / folder)) sources.push_back(file);
  }
  constexpr size_t kPerCorpus = 6;
  std::vector<fs::path> corpora;
  for (const auto& e : fs::directory_iterator(fixtures / "../../fuzz/corpus")) {
    if (e.is_directory()) corpora.push_back(e.path());
  }
  std::sort(corpora.begin(), corpora.end());
  ASSERT_FALSE(corpora.empty());
  for (const fs::path& corpus : corpora) {
    const std::vector<fs::path> files = filesOf(corpus);
    for (size_t i = 0; i < kPerCorpus && i < files.size(); ++i) {
      sources.push_back(files[i * files.size() / kPerCorpus]);
    }
  }

  // Copied next to each other, so the output lands here; bad when the whole-file decoder
  // refuses it.
  std::vector<std::string> names;
  std::vector<bool> bad;
  std::vector<int> sides;  // the longer side of each good one
  std::vector<std::optional<platform::ImageHeader>> headers;
  for (const fs::path& source : sources) {
    const std::string name =
        source.parent_path().filename().string() + "-" + source.filename().string();
    fs::copy_file(source, root_ / name);
    names.push_back(name);
    const std::unique_ptr<platform::ArgbImage> image =
        platform::DecodeImageFile((root_ / name).string());
    bad.push_back(image == nullptr);
    sides.push_back(image ? std::max(image->Width(), image->Height()) : 0);
    headers.push_back(platform::ProbeImageFile((root_ / name).string(), nullptr));
  }
  const std::set<std::string> before = Files();
  std::vector<size_t> badOnes;
  for (size_t i = 0; i < bad.size(); ++i) {
    if (bad[i]) badOnes.push_back(i);
  }
  ASSERT_GE(badOnes.size(), 4u);
  ASSERT_LT(badOnes.size(), names.size());

  const size_t n = names.size();
  std::vector<std::vector<size_t>> runs;
  for (size_t i = 0; i < n; ++i) {
    runs.push_back({i, (i + 1) % n});
    runs.push_back({i, (i + 3) % n, (i + 7) % n});
  }
  for (const size_t i : badOnes) runs.push_back({i, i});
  for (size_t j = 0; j < badOnes.size(); ++j) {
    runs.push_back({badOnes[j], badOnes[(j + 1) % badOnes.size()]});
  }

  const char* outputs[] = {nullptr, "out.png", "out.jpg", "out.tif", "out.webp", "out.bmp"};
  for (size_t r = 0; r < runs.size(); ++r) {
    bool anyBad = false;
    int side = 0;
    // Headers that all pass but tell of an output above the largest image end the run before
    // anything is decoded, with that one reason.
    bool headersPass = true;
    int64_t width = 0, height = 0;
    for (const size_t i : runs[r]) {
      anyBad = anyBad || bad[i];
      side = std::max(side, sides[i]);
      headersPass = headersPass && headers[i].has_value();
      if (headers[i]) {
        width = std::max(width, headers[i]->width);
        height = std::max(height, headers[i]->height);
      }
    }
    const bool tooLarge = headersPass && width * height > platform::kMaxImagePixels;
    // PNG, JPEG and WebP hold at most some ten thousand pixels a side; BMP holds any. Headers
    // that all pass are checked against the output's limit before decoding, so a bad input's
    // stated size counts too.
    const int64_t stated = headersPass ? std::max(width, height) : 0;
    const char* output =
        std::max<int64_t>(side, stated) > 16383 ? nullptr : outputs[r % std::size(outputs)];
    std::vector<std::string> args;
    if (output != nullptr) args = {"-o", output};
    for (const size_t i : runs[r]) args.push_back(names[i]);
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome got = Run(args);
    if (!anyBad && !tooLarge) {
      ASSERT_EQ(got.code, 0) << got.err;
      const std::string written = got.out.substr(0, got.out.size() - 1);
      EXPECT_TRUE(fs::is_regular_file(root_ / written)) << got.out;
      std::set<std::string> after = before;
      after.insert(written);
      EXPECT_EQ(Files(), after);
      fs::remove(root_ / written);
      continue;
    }
    ASSERT_EQ(got.code, 1) << got.err;
    EXPECT_EQ(got.out, "");
    // A library may have said something of its own before.
    std::vector<std::string> lines = Lines(got.err);
    const auto failed = std::find(lines.begin(), lines.end(), "Failed !");
    ASSERT_NE(failed, lines.end()) << got.err;
    lines.erase(lines.begin(), failed + 1);
    EXPECT_EQ(Files(), before);
    if (tooLarge) {
      ASSERT_EQ(lines.size(), 1u) << got.err;
      EXPECT_EQ(lines[0].rfind("the output would be ", 0), 0u) << lines[0];
      continue;
    }
    std::vector<std::string> badNames;
    for (const size_t i : runs[r]) {
      if (bad[i]) badNames.push_back(names[i]);
    }
    ASSERT_EQ(lines.size(), badNames.size()) << got.err;
    for (size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].rfind(badNames[k] + ": ", 0), 0u) << lines[k];
      EXPECT_GT(lines[k].size(), badNames[k].size() + 3) << lines[k];
    }
  }
}

namespace {

// Per channel over the values given: the stacking modes' rules written plainly.
int StackRule(const std::string& mode, std::vector<int> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (mode == "lighten") return v.back();
  if (mode == "darken") return v.front();
  if (mode == "median") return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  // sigma-clip, K = 3
  for (int round = 0; round < 5; ++round) {
    int64_t s = 0, q = 0;
    for (int x : v) s += x, q += x * x;
    const int64_t m = static_cast<int64_t>(v.size());
    std::vector<int> kept;
    for (int x : v) {
      if ((m * x - s) * (m * x - s) <= 9 * (m * q - s * s)) kept.push_back(x);
    }
    if (kept.size() == v.size()) break;
    v = kept;
  }
  int64_t s = 0;
  for (int x : v) s += x;
  return static_cast<int>(s / static_cast<int64_t>(v.size()));
}

// The expected picture of a stack: as wide and tall as the largest input, each channel by the
// rule over the inputs that cover the pixel, black where none does.
std::vector<uint32_t> StackReference(const std::string& mode,
                                     const std::vector<const platform::ArgbImage*>& inputs,
                                     int width, int height) {
  std::vector<uint32_t> out(static_cast<size_t>(width) * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t pixel = 0;
      for (int c = 0; c < 3; ++c) {
        std::vector<int> v;
        for (const platform::ArgbImage* in : inputs) {
          if (x < in->Width() && y < in->Height()) v.push_back((in->Row(y)[x] >> (8 * c)) & 0xFF);
        }
        if (!v.empty()) pixel |= static_cast<uint32_t>(StackRule(mode, v)) << (8 * c);
      }
      out[static_cast<size_t>(y) * width + x] = pixel;
    }
  }
  return out;
}

}  // namespace

// Inputs of different sizes and formats, an odd and an even count, through every lossless
// output and standard input: the streamed stack is the rule over the decoded inputs.
TEST_F(CliTest, StackingModesEqualTheirRuleOverTheDecodedInputs) {
  struct Input {
    const char* name;
    int width, height;
  };
  const Input made[] = {{"s1.png", 23, 9},
                        {"s2.bmp", 17, 13},
                        {"s3.tif", 29, 7},
                        {"s4.jpg", 19, 11},
                        {"s5.webp", 23, 12}};
  uint32_t seed = 30;
  for (const Input& in : made) {
    auto image = platform::ArgbImage::Create(in.width, in.height);
    for (int y = 0; y < in.height; ++y) {
      for (int x = 0; x < in.width; ++x) {
        seed = seed * 1103515245u + 12345u;
        image->Row(y)[x] = 0xFF000000u | (seed >> 8 & 0xFFFFFF);
      }
    }
    const fs::path path = root_ / in.name;
    ASSERT_TRUE(
        platform::EncodeImageFile(*image, path.string(),
                                  *platform::FindImageEncoder(path.extension().string().substr(1),
                                                              platform::EncoderName::kFormat)))
        << platform::LastError();
  }
  std::vector<std::unique_ptr<platform::ArgbImage>> decoded;
  for (const Input& in : made)
    decoded.push_back(platform::DecodeImageFile((root_ / in.name).string()));
  for (size_t count : {size_t{4}, size_t{5}}) {
    std::vector<const platform::ArgbImage*> inputs;
    std::vector<std::string> names;
    int width = 0, height = 0;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_NE(decoded[i], nullptr);
      inputs.push_back(decoded[i].get());
      names.push_back(made[i].name);
      width = std::max(width, decoded[i]->Width());
      height = std::max(height, decoded[i]->Height());
    }
    for (const std::string mode : {"median", "sigma-clip", "lighten", "darken"}) {
      const std::vector<uint32_t> expected = StackReference(mode, inputs, width, height);
      for (const std::string out : {"out.png", "out.bmp", "out.tif", "stdin.png"}) {
        SCOPED_TRACE(mode + " " + out + " of " + std::to_string(count));
        std::vector<std::string> args = {"-m", mode, "-o", out};
        std::vector<std::string> files = names;
        Streams streams;
        if (out == "stdin.png") {
          streams.in = Slurp(root_ / files[1]);
          files[1] = "-";
          args.push_back("--auto-orient");
        }
        args.insert(args.end(), files.begin(), files.end());
        const Outcome r = Run(args, streams);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto result = platform::DecodeImageFile((root_ / out).string());
        ASSERT_NE(result, nullptr);
        ASSERT_EQ(result->Width(), width);
        ASSERT_EQ(result->Height(), height);
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            ASSERT_EQ(result->Row(y)[x] & 0xFFFFFF, expected[static_cast<size_t>(y) * width + x])
                << x << ", " << y;
          }
        }
      }
      // The lossy outputs are written too.
      for (const std::string out : {"out.jpg", "out.webp"}) {
        const Outcome r = Run({"-m", mode, "-o", out, names[0], names[1]});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(fs::exists(root_ / out));
      }
    }
  }
  // The memory check sees them as it sees the described modes.
  // (Even streamed, a progressive JPEG keeps every coefficient until its last scan.)
  fs::copy_file(fs::path(QUILLMERE_FIXTURES) / "images/jpeg_gray_progressive.jpg", root_ / "c.jpg");
  const Outcome capped = Run({"-m", "median", "--memory-limit=100", "s1.png", "c.jpg"});
  EXPECT_EQ(capped.code, 1);
  EXPECT_NE(capped.err.find("(--memory-limit)"), std::string::npos) << capped.err;
}

// A satellite's streak across one frame of twenty: gone from the median and the sigma-clipped
// mean, there in the mean.
TEST_F(CliTest, AStreakInOneFrameOfTwentyLeavesTheMedianAndTheClippedMean) {
  const int w = 48, h = 32;
  const auto scene = [](int x, int y) { return 60 + (x * 3 + y * 2) % 90; };
  std::vector<std::string> names;
  uint32_t seed = 20;
  for (int f = 0; f < 20; ++f) {
    auto image = platform::ArgbImage::Create(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        seed = seed * 1103515245u + 12345u;
        const int v = scene(x, y) + static_cast<int>(seed >> 24) % 5 - 2;  // noise of +-2
        const bool streak = f == 7 && std::abs(y - x * h / w) <= 1;
        const uint32_t c = streak ? 255u : static_cast<uint32_t>(v);
        image->Row(y)[x] = 0xFF000000u | c << 16 | c << 8 | c;
      }
    }
    names.push_back("f" + std::to_string(f) + ".png");
    ASSERT_TRUE(platform::EncodeImageFile(*image, (root_ / names.back()).string(),
                                          *platform::FindImageEncoder("image/png")));
  }
  int streakPixels = 0;
  for (const std::string mode : {"median", "sigma-clip", "clip", "normal"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"-m", mode, "-o", "stack.png"};
    args.insert(args.end(), names.begin(), names.end());
    const Outcome r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = platform::DecodeImageFile((root_ / "stack.png").string());
    ASSERT_NE(out, nullptr);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (std::abs(y - x * h / w) > 1) continue;
        const int v = static_cast<int>(out->Row(y)[x] & 0xFF);
        if (mode == "normal") {
          // One value of 255 in twenty lifts the mean by about (255 - scene) / 20.
          EXPECT_GE(v, scene(x, y) + (255 - scene(x, y)) / 20 - 3) << x << ", " << y;
          ++streakPixels;
        } else {
          EXPECT_LE(std::abs(v - scene(x, y)), 2) << x << ", " << y;
        }
      }
    }
  }
  EXPECT_GT(streakPixels, 40);
}

namespace {

// An opaque 16-bit TIFF or PNG of noise.
void WriteDeep(const fs::path& path, const char* mime, int width, int height, uint32_t seed) {
  test_support::WriteDeepNoise(path, mime, width, height, seed);
}

const char* const kDeepModes[] = {"normal", "minimum",    "maximum", "middle",
                                  "median", "sigma-clip", "lighten", "darken"};

}  // namespace

// 16-bit inputs (and an 8-bit one, widened) give a 16-bit TIFF of the 16-bit engine's pixels
// in every mode; the same run to an 8-bit PNG holds each sample / 257, rounded down.
TEST_F(CliTest, SixteenBitInputsMixAtSixteenBits) {
  WriteDeep(root_ / "d1.tif", "image/tiff", 5, 3, 1);
  WriteDeep(root_ / "d2.png", "image/png", 4, 4, 2);
  WriteDeep(root_ / "d3.tif", "image/tiff", 5, 2, 3);
  const std::vector<std::string> names = {"d1.tif", "d2.png", "d3.tif", "a.png"};
  std::vector<std::vector<uint64_t>> in;
  std::vector<mix_detail::DeepRowSource> sources(names.size());
  std::vector<int> widths(names.size()), heights(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    in.push_back(test_support::ReadDeepPicture(root_ / names[i], &widths[i], &heights[i]));
  }
  const int modes[] = {kNormalMix, kMinimumMix,   kMaximumMix, kMiddleMix,
                       kMedianMix, kSigmaClipMix, kLightenMix, kDarkenMix};
  for (int m = 0; m < 8; ++m) {
    SCOPED_TRACE(kDeepModes[m]);
    const Outcome deep =
        Run({"-q", "-m", kDeepModes[m], "-o", "deep.tif", "d1.tif", "d2.png", "d3.tif", "a.png"});
    ASSERT_EQ(deep.code, 0) << deep.err;
    const Outcome narrow = Run({"-q", "-m", kDeepModes[m], "--depth", "8", "-o", "narrow.png",
                                "d1.tif", "d2.png", "d3.tif", "a.png"});
    ASSERT_EQ(narrow.code, 0) << narrow.err;
    int w = 0, h = 0;
    const std::vector<uint64_t> got = test_support::ReadDeepPicture(root_ / "deep.tif", &w, &h);
    ASSERT_EQ(w, 5);
    ASSERT_EQ(h, 4);
    uint64_t size = 0;
    EXPECT_EQ(platform::ProbeImageFile((root_ / "deep.tif").string(), &size)->sampleBits, 16);
    std::unique_ptr<platform::ArgbImage> eight =
        platform::DecodeImageFile((root_ / "narrow.png").string());
    ASSERT_NE(eight, nullptr);
    const DeepMixRowKernel kernel(MixRule{modes[m], 300}, names.size());
    for (int y = 0; y < h; ++y) {
      size_t n = 0;
      for (size_t i = 0; i < names.size(); ++i) {
        if (y < heights[i]) {
          sources[n++] = {in[i].data() + static_cast<size_t>(y) * widths[i], widths[i]};
        }
      }
      std::vector<const uint64_t*> scratch(n + 1);
      std::vector<uint64_t> want(w);
      kernel.MixRow(sources.data(), n, scratch.data(), want.data(), w);
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(got[static_cast<size_t>(y) * w + x], want[x]) << x << "," << y;
        ASSERT_EQ(eight->Row(y)[x], platform::NarrowPixel(want[x])) << x << "," << y;
      }
    }
  }
}

// 16-bit TIFFs longer than a header probe's head, their directory after the strips (where
// libtiff writes it): the run still sees their depth and writes a 16-bit TIFF of their mean.
TEST_F(CliTest, SixteenBitTiffsWithTheirDirectoryAtTheEndMixAtSixteenBits) {
  const int width = 640, height = 480;
  std::vector<std::vector<uint64_t>> in;
  for (const char* name : {"far1.tif", "far2.tif"}) {
    WriteDeep(root_ / name, "image/tiff", width, height, name[3]);
    std::ifstream file(root_ / name, std::ios::binary);
    uint8_t head[8] = {};
    file.read(reinterpret_cast<char*>(head), 8);
    ASSERT_EQ(head[0], 'I');
    const uint32_t directory = uint32_t{head[4]} | uint32_t{head[5]} << 8 |
                               uint32_t{head[6]} << 16 | uint32_t{head[7]} << 24;
    ASSERT_GT(directory, platform::kProbeHeadBytes) << name;
    int w = 0, h = 0;
    in.push_back(test_support::ReadDeepPicture(root_ / name, &w, &h));
    ASSERT_EQ(in.back().size(), static_cast<size_t>(width) * height);
  }
  const Outcome out = Run({"-q", "-o", "x.tif", "far1.tif", "far2.tif"});
  ASSERT_EQ(out.code, 0) << out.err;
  uint64_t size = 0;
  EXPECT_EQ(platform::ProbeImageFile((root_ / "x.tif").string(), &size)->sampleBits, 16);
  int w = 0, h = 0;
  const std::vector<uint64_t> got = test_support::ReadDeepPicture(root_ / "x.tif", &w, &h);
  ASSERT_EQ(w, width);
  ASSERT_EQ(h, height);
  for (size_t i = 0; i < got.size(); ++i) {
    uint64_t want = 0;
    for (int c = 0; c < 64; c += 16) {
      want |= (((in[0][i] >> c) & 0xFFFF) + ((in[1][i] >> c) & 0xFFFF)) / 2 << c;
    }
    ASSERT_EQ(got[i], want) << i;
  }
}

// Fading trails at 16 bits, against the plain recurrence: before each input every channel of
// the trail so far becomes (c x w) >> 16, w = round(65536 x D); maximum then keeps the larger
// r + g + b (the faded older one on a tie), lighten the larger of each channel. Inputs of
// several sizes: where one does not reach, the trail only fades.
TEST_F(CliTest, SixteenBitFadesFollowThePlainRecurrence) {
  WriteDeep(root_ / "d1.tif", "image/tiff", 5, 3, 11);
  WriteDeep(root_ / "d2.png", "image/png", 4, 4, 12);
  WriteDeep(root_ / "d3.tif", "image/tiff", 5, 2, 13);
  WriteDeep(root_ / "d4.tif", "image/tiff", 3, 4, 14);
  // d1 again at the end, over its own faded trail.
  fs::copy_file(root_ / "d1.tif", root_ / "d5.tif");
  const std::vector<std::string> names = {"d1.tif", "d2.png", "d3.tif",
                                          "d4.tif", "a.png",  "d5.tif"};
  std::vector<std::vector<uint64_t>> in;
  std::vector<int> widths(names.size()), heights(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    in.push_back(test_support::ReadDeepPicture(root_ / names[i], &widths[i], &heights[i]));
  }
  auto channel = [](uint64_t p, int shift) { return (p >> shift) & 0xFFFF; };
  struct Case {
    const char* mode;
    const char* fade;
    uint64_t weight;
  };
  for (const Case& c : {Case{"maximum", "0.5", 32768}, Case{"maximum", "0.9999", 65529},
                        Case{"lighten", "0.9", 58982}, Case{"lighten", "0.0001", 7}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.fade);
    std::vector<std::string> args = {"-q", "-m", c.mode, "--fade", c.fade, "-o", "fade.tif"};
    args.insert(args.end(), names.begin(), names.end());
    const Outcome r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    int w = 0, h = 0;
    const std::vector<uint64_t> got = test_support::ReadDeepPicture(root_ / "fade.tif", &w, &h);
    ASSERT_EQ(w, 5);
    ASSERT_EQ(h, 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint64_t acc[3] = {0, 0, 0};  // blue, green, red
        for (size_t i = 0; i < names.size(); ++i) {
          for (uint64_t& v : acc) v = v * c.weight >> 16;
          if (x >= widths[i] || y >= heights[i]) continue;
          const uint64_t p = in[i][static_cast<size_t>(y) * widths[i] + x];
          const uint64_t next[3] = {channel(p, 0), channel(p, 16), channel(p, 32)};
          if (std::string(c.mode) == "lighten") {
            for (int k = 0; k < 3; ++k) acc[k] = std::max(acc[k], next[k]);
          } else if (next[0] + next[1] + next[2] > acc[0] + acc[1] + acc[2]) {
            std::copy_n(next, 3, acc);
          }
        }
        ASSERT_EQ(got[static_cast<size_t>(y) * w + x],
                  0xFFFF000000000000ull | acc[2] << 32 | acc[1] << 16 | acc[0])
            << x << "," << y;
      }
    }
  }
}

// For 8-bit inputs, the 16-bit output of --depth 16 divided by 257 is today's 8-bit output, in
// every mode.
TEST_F(CliTest, SixteenBitMixesOfEightBitInputsNarrowToTheEightBitOnes) {
  WritePng(root_ / "c.png", 4, 3, 0x7F8081);
  for (const char* mode : kDeepModes) {
    SCOPED_TRACE(mode);
    const Outcome eight = Run({"-q", "-m", mode, "-o", "eight.png", "a.png", "b.png", "c.png"});
    ASSERT_EQ(eight.code, 0) << eight.err;
    const Outcome deep =
        Run({"-q", "-m", mode, "--depth", "16", "-o", "deep.png", "a.png", "b.png", "c.png"});
    ASSERT_EQ(deep.code, 0) << deep.err;
    std::unique_ptr<platform::ArgbImage> want =
        platform::DecodeImageFile((root_ / "eight.png").string());
    ASSERT_NE(want, nullptr);
    int w = 0, h = 0;
    const std::vector<uint64_t> got = test_support::ReadDeepPicture(root_ / "deep.png", &w, &h);
    ASSERT_EQ(w, want->Width());
    ASSERT_EQ(h, want->Height());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(platform::NarrowPixel(got[static_cast<size_t>(y) * w + x]), want->Row(y)[x])
            << x << "," << y;
      }
    }
  }
}

// At 16 bits a run fails as at 8: a 16-bit TIFF whose strips end early, or an unreadable input,
// is named, exit 1, and no output is left.
TEST_F(CliTest, SixteenBitRunsFailAsEightBitOnes) {
  WriteDeep(root_ / "d1.tif", "image/tiff", 64, 64, 4);
  WriteDeep(root_ / "d2.tif", "image/tiff", 64, 64, 5);
  {
    const std::string whole = Slurp(root_ / "d2.tif");
    // Keep the header and the directory (at the end of libtiff's files) but spoil the strips.
    std::string spoilt = whole;
    for (size_t i = 16; i < spoilt.size() / 2; ++i) spoilt[i] = static_cast<char>(i * 7);
    std::ofstream(root_ / "bad.tif", std::ios::binary) << spoilt;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-q", "-o", "out.tif", "d1.tif", "bad.tif"},
        std::vector<std::string>{"-q", "-o", "out.tif", "d1.tif", "b.txt"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(args.back() + ": "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root_ / "out.tif"));
  }
}

// A 16-bit run reads every input to its end, as an 8-bit one does, so every bad one is named:
// two bad 16-bit inputs among good ones, one cut short (found only part of the way down) and one
// whose strips are spoilt, each with the line the 8-bit run gives its 8-bit twin.
TEST_F(CliTest, SixteenBitRunsNameEveryBadInput) {
  auto spoil = [&](const std::string& from, const std::string& to, bool cut) {
    std::string bytes = Slurp(root_ / from);
    if (cut) {
      bytes.resize(bytes.size() / 2);
    } else {
      // The header and the directory (at the end of libtiff's files) stay; the strips go.
      for (size_t i = 16; i < bytes.size() / 2; ++i) bytes[i] = static_cast<char>(i * 7);
    }
    std::ofstream(root_ / to, std::ios::binary) << bytes;
  };
  uint32_t seed = 9;
  auto noise = [&seed](int, int) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (const char* name : {"e1.png", "e2.png", "e3.png"}) {
    test_support::WritePng(root_ / name, 200, 160, noise);
  }
  test_support::WritePng(root_ / "whole8.png", 200, 160, noise);
  {
    std::unique_ptr<platform::ArgbImage> image =
        platform::DecodeImageFile((root_ / "whole8.png").string());
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(platform::EncodeImageFile(*image, (root_ / "whole8.tif").string(),
                                          *platform::FindImageEncoder("image/tiff")));
  }
  WriteDeep(root_ / "d1.tif", "image/tiff", 200, 160, 21);
  WriteDeep(root_ / "d2.png", "image/png", 200, 160, 22);
  WriteDeep(root_ / "d3.tif", "image/tiff", 200, 160, 23);
  WriteDeep(root_ / "whole16.png", "image/png", 200, 160, 24);
  WriteDeep(root_ / "whole16.tif", "image/tiff", 200, 160, 25);
  spoil("whole16.png", "cut.png", true);
  spoil("whole16.tif", "bad.tif", false);
  spoil("whole8.png", "cut8.png", true);
  spoil("whole8.tif", "bad8.tif", false);

  const Outcome eight =
      Run({"-q", "-o", "out.png", "e1.png", "cut8.png", "e2.png", "bad8.tif", "e3.png"});
  EXPECT_EQ(eight.code, 1);
  const std::vector<std::string> lines = Lines(eight.err);
  ASSERT_EQ(lines.size(), 3u) << eight.err;
  ASSERT_EQ(lines[1].rfind("cut8.png: ", 0), 0u) << eight.err;
  ASSERT_EQ(lines[2].rfind("bad8.tif: ", 0), 0u) << eight.err;
  for (const char* out : {"out.tif", "out.png"}) {
    SCOPED_TRACE(out);
    const Outcome deep = Run({"-q", "-o", out, "d1.tif", "cut.png", "d2.png", "bad.tif", "d3.tif"});
    EXPECT_EQ(deep.code, 1);
    EXPECT_EQ(deep.out, "");
    EXPECT_EQ(deep.err, "Failed !\ncut.png: " + lines[1].substr(10) +
                            "\nbad.tif: " + lines[2].substr(10) + "\n");
    EXPECT_FALSE(fs::exists(root_ / out));
  }
}
