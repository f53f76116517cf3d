// quillmere-mix as a user runs it: exit codes, stdout, stderr and the files it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/types.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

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
  Outcome Run(const std::vector<std::string>& args, bool tty = false) {
    std::vector<std::string> argv_s = {QUILLMERE_MIX_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    const fs::path out = captures_ / "out", err = captures_ / "err";

    int master = -1, slave = -1;
    if (tty && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(root_.c_str()) != 0) _exit(127);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = tty ? slave : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    Outcome result;
    if (tty) {
      close(slave);
      char buffer[4096];
      for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
      close(master);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp(out);
    if (!tty) result.err = Slurp(err);
    return result;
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

TEST_F(CliTest, AMixAboveTheMemoryLimitFailsAtOnceNamingIt) {
  const Outcome r = Run({"--memory-limit=100", "a.png", "b.png"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("more than the memory budget of 100 bytes (--memory-limit)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Files(), inputs_);
}

TEST_F(CliTest, FewerThanTwoFiles) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.png"}, {"-q", "a.png"}}) {
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "At least two images files are needed !\n");
    EXPECT_EQ(Files(), inputs_);
  }
}

TEST_F(CliTest, HelpAndVersion) {
  for (const char* help : {"--help", "-h"}) {
    const Outcome r = Run({help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("usage: quillmere-mix [-m|--mode MODE] [-o|--output FILE] [-q|--quiet] "
                          "FILE FILE [FILE...]\n",
                          0),
              0u);
    EXPECT_NE(r.out.find("minimum"), std::string::npos);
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
  for (const char* target : {"nowhere/out.png", "nowhere/out.bmp", "folder.bmp"}) {
    SCOPED_TRACE(target);
    if (std::string(target) == "folder.bmp") fs::create_directories(root_ / target);
    const Outcome r = Run({"-o", target, "a.png", "b.png"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "Failed !");
    EXPECT_EQ(lines[1].rfind(std::string(target) + ": ", 0), 0u) << lines[1];
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  }
}

TEST_F(CliTest, ProgressOnlyOnATerminalAndNotWhenQuiet) {
  const Outcome shown = Run({"a.png", "b.png"}, true);
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, "a-b-Mix.bmp\n");
  for (const char* word : {"loading 2 of 2", "mixing 100%", "writing"}) {
    EXPECT_NE(shown.err.find(word), std::string::npos) << word << " in " << shown.err;
  }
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

}  // namespace
