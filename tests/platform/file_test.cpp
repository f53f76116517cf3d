#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "support/support.h"

namespace fs = std::filesystem;
using platform::AtomicFileWriter;
using platform::File;
using platform::FileError;

namespace {

class FileTest : public ::testing::Test {
 protected:
  static std::string Slurp(const std::string& path) { return test_support::ReadText(path); }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Names in the folder, to see that no temporary file is left behind.
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  test_support::TempDir temp_{"quillmere-file-test"};
  std::string dir_ = temp_.Path().string() + "/";
};

TEST_F(FileTest, CreateTruncatesAndReadsBack) {
  const std::string path = dir_ + "a.bin";
  Put(path, std::string(100, 'x'));
  {
    auto f = File::Open(path, File::Mode::CreateReadWrite);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Length(), 0u);  // truncated
    f->Write("hello", 5);
    EXPECT_EQ(f->Length(), 5u);
    f->Close();
  }
  auto f = File::Open(path, File::Mode::Read);
  ASSERT_TRUE(f);
  char buf[16] = {};
  EXPECT_EQ(f->Read(buf, sizeof buf), 5u);  // short only at the end
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(f->Read(buf, sizeof buf), 0u);
  EXPECT_EQ(f->Position(), 5u);
}

TEST_F(FileTest, OpenFailsWithoutThrowing) {
  Put(dir_ + "exists", "1");
  fs::create_directory(dir_ + "sub");
  fs::create_symlink(dir_ + "nowhere", dir_ + "link");
  struct Case {
    std::string path;
    File::Mode mode;
  } cases[] = {
      {dir_ + "missing", File::Mode::Read},
      {dir_ + "sub", File::Mode::Read},  // a folder is not a file
      {dir_ + "sub", File::Mode::CreateReadWrite},
      {dir_ + "no/such/folder", File::Mode::CreateReadWrite},
      {dir_ + "exists", File::Mode::CreateExclusive},
      {dir_ + "link", File::Mode::CreateExclusive},  // a dangling link is not followed
      {"", File::Mode::Read},
  };
  for (const Case& c : cases) {
    platform::SetLastError("");
    EXPECT_EQ(File::Open(c.path, c.mode), nullptr) << c.path;
    EXPECT_FALSE(platform::LastError().empty()) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ + "nowhere"));
}

TEST_F(FileTest, ExclusiveCreationIsPrivate) {
  const std::string path = dir_ + "private";
  auto f = File::Open(path, File::Mode::CreateExclusive);
  ASSERT_TRUE(f);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(FileTest, FailingWriteAndReadThrow) {
  auto full = File::Open("/dev/full", File::Mode::CreateReadWrite);
  ASSERT_TRUE(full);
  char byte = 1;
  try {
    full->Write(&byte, 1);
    FAIL() << "a write to a full device succeeded";
  } catch (const FileError& e) {
    EXPECT_EQ(e.Path(), "/dev/full");
  }
  // Offset 0 of a process's memory is never mapped, so reading it fails after the open.
  auto mem = File::Open("/proc/self/mem", File::Mode::Read);
  ASSERT_TRUE(mem);
  EXPECT_THROW(mem->Read(&byte, 1), FileError);
}

TEST_F(FileTest, WholeFileReadsTakeOnlyRegularFilesWithinTheLimit) {
  Put(dir_ + "five", "12345");
  Put(dir_ + "empty", "");
  fs::create_directory(dir_ + "sub");
  ASSERT_EQ(::mkfifo((dir_ + "fifo").c_str(), 0600), 0);  // no writer: the open must not wait
  struct Case {
    std::string name;
    uint64_t limit;
    bool storeFails;
    const char* error;  // null: read
    size_t size;
  } cases[] = {
      {"five", 5, false, nullptr, 5},
      {"empty", 0, false, nullptr, 0},
      {"five", 4, false, "file too large", 0},
      {"five", 5, true, "out of memory", 0},
      {"missing", 5, false, "cannot open file: No such file or directory", 0},
      {"sub", 5, false, "cannot open file: not a regular file", 0},
      {"fifo", 5, false, "cannot open file: not a regular file", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " within " + std::to_string(c.limit));
    std::vector<uint8_t> store;
    int allocations = 0;
    const std::optional<size_t> got =
        platform::ReadWholeFile(dir_ + c.name, c.limit, [&](size_t size) -> uint8_t* {
          ++allocations;
          store.resize(size);
          return c.storeFails ? nullptr : store.data();
        });
    if (c.error != nullptr) {
      EXPECT_FALSE(got);
      EXPECT_EQ(platform::LastError(), c.error);
      // Nothing is allocated for a file that is refused before its size is known to fit.
      EXPECT_EQ(allocations, c.storeFails ? 1 : 0);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.size);
    EXPECT_EQ(std::string(store.begin(), store.end()), Slurp(dir_ + c.name));
  }
  const std::optional<platform::FileBytes> bytes = platform::ReadWholeFile(dir_ + "five", 5);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->data.get(), bytes->data.get() + bytes->size), "12345");

  // A file holding less than its stated size (sysfs) gives what it holds.
  const std::string short_file = test_support::ShortFileStatingMore();
  if (!short_file.empty()) {
    const std::optional<platform::FileBytes> held = platform::ReadWholeFile(short_file, 1 << 20);
    ASSERT_TRUE(held);
    EXPECT_EQ(std::string(held->data.get(), held->data.get() + held->size), Slurp(short_file));
  }
}

TEST_F(FileTest, AtomicWriterReplacesAndKeepsMode) {
  const std::string path = dir_ + "out.bmp";
  Put(path, std::string(50, 'o'));
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(platform::WriteWholeFile(path, "new", 3));
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(Listing(), std::set<std::string>{"out.bmp"});

  // A new file gets the usual mode of a created file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(platform::WriteWholeFile(dir_ + "fresh", "x", 1));
  EXPECT_EQ(ModeOf(dir_ + "fresh"), 0666u & ~mask);
}

TEST_F(FileTest, AtomicWriterWithoutCommitChangesNothing) {
  const std::string path = dir_ + "keep";
  Put(path, "old");
  {
    auto w = AtomicFileWriter::Open(path);
    ASSERT_TRUE(w);
    w->Write("partial", 7);
    EXPECT_EQ(Listing(), std::set<std::string>{"keep"});  // the new file has no name yet
  }
  EXPECT_EQ(Slurp(path), "old");
  EXPECT_EQ(Listing(), std::set<std::string>{"keep"});
}

TEST_F(FileTest, AtomicWriterTemporaryNameIsShortWhateverTheTarget) {
  // Names of 1 and of the file system's full 255 bytes (two-byte characters, one odd byte).
  for (const std::string& name :
       {std::string("a"), std::string(254, 'x') + "y", std::string(1, 'z') + [] {
          std::string s;
          for (int i = 0; i < 127; ++i) s += "\xC3\xA9";
          return s;
        }()}) {
    SCOPED_TRACE(name.size());
    auto w = AtomicFileWriter::Open(dir_ + name);
    ASSERT_TRUE(w) << platform::LastError();
    w->Write("bytes", 5);
    EXPECT_TRUE(Listing().empty());  // unnamed until the commit
    w->Commit();
    EXPECT_EQ(Slurp(dir_ + name), "bytes");
    fs::remove(dir_ + name);
  }
}

TEST_F(FileTest, AtomicWriterWritesThroughALink) {
  Put(dir_ + "real", "old");
  fs::create_symlink(dir_ + "real", dir_ + "alias");
  ASSERT_TRUE(platform::WriteWholeFile(dir_ + "alias", "new", 3));
  EXPECT_TRUE(fs::is_symlink(dir_ + "alias"));
  EXPECT_EQ(Slurp(dir_ + "real"), "new");
}

// Another user's link in a sticky folder that anyone may write to is not followed (the rule of
// Linux's protected_symlinks); ours, or one in an ordinary folder, is.
TEST_F(FileTest, AtomicWriterRefusesAnotherUsersLinkInASharedFolder) {
  const std::string shared = dir_ + "shared/";
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  Put(dir_ + "victim", "mine");
  fs::create_symlink(dir_ + "victim", shared + "out.bmp");
  fs::create_symlink(dir_ + "victim", dir_ + "plain.bmp");
  if (::lchown((shared + "out.bmp").c_str(), 65534, 65534) != 0 ||
      ::lchown((dir_ + "plain.bmp").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "links cannot be given to another user here (not root)";
  }
  EXPECT_EQ(AtomicFileWriter::Open(shared + "out.bmp"), nullptr);
  EXPECT_EQ(platform::LastError(),
            shared + "out.bmp: refusing to write through a symlink owned by another user");
  EXPECT_FALSE(platform::CanReplaceFile(shared + "out.bmp"));
  EXPECT_EQ(Slurp(dir_ + "victim"), "mine");

  ASSERT_TRUE(platform::WriteWholeFile(dir_ + "plain.bmp", "new", 3));  // not a shared folder
  EXPECT_EQ(Slurp(dir_ + "victim"), "new");
  fs::create_symlink(dir_ + "victim", shared + "own.bmp");  // ours
  ASSERT_TRUE(platform::WriteWholeFile(shared + "own.bmp", "own", 3));
  EXPECT_EQ(Slurp(dir_ + "victim"), "own");
}

// A folder link that another user planted in a sticky folder is not followed either, wherever it
// stands on the path, nor a link reached through the target of another link.
TEST_F(FileTest, AtomicWriterRefusesAnotherUsersFolderLinkAnywhereOnThePath) {
  const std::string shared = dir_ + "sticky/";
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(fs::create_directory(dir_ + "victim"));
  Put(dir_ + "victim/precious.bmp", "mine");
  fs::create_symlink(dir_ + "victim", shared + "link");
  if (::lchown((shared + "link").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "links cannot be given to another user here (not root)";
  }
  fs::create_symlink(shared + "link", dir_ + "ours");  // our own link, leading to that one
  for (const std::string& path :
       {shared + "link/precious.bmp", dir_ + "ours/precious.bmp", shared + "link/new.bmp",
        shared + "link/../sticky/link/precious.bmp"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(AtomicFileWriter::Open(path), nullptr);
    EXPECT_EQ(platform::LastError(),
              path + ": refusing to write through a symlink owned by another user");
    EXPECT_FALSE(platform::CanReplaceFile(path));
  }
  EXPECT_EQ(Slurp(dir_ + "victim/precious.bmp"), "mine");
  EXPECT_FALSE(fs::exists(dir_ + "victim/new.bmp"));
  // A folder link of ours in the sticky folder is followed.
  fs::create_symlink(dir_ + "victim", shared + "mine");
  ASSERT_TRUE(platform::WriteWholeFile(shared + "mine/precious.bmp", "new", 3));
  EXPECT_EQ(Slurp(dir_ + "victim/precious.bmp"), "new");
}

// Whatever ends the process in the middle of a write, SIGKILL too, leaves nothing behind: the new
// file has no name until the commit. SIGINT, SIGTERM and SIGHUP still end the process.
TEST_F(FileTest, TemporaryFilesAreRemovedWhenASignalEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto writer = AtomicFileWriter::Open(dir_ + "big.bmp");
      if (!writer) std::_Exit(2);
      const std::string chunk(1 << 20, 'x');
      writer->Write(chunk.data(), chunk.size());
      ::raise(sig);
      std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(Listing(), std::set<std::string>{}) << sig;
  }
}

TEST_F(FileTest, AtomicWriterRefusesWhatCreateOrTruncateWouldRefuse) {
  fs::create_directory(dir_ + "folder");
  EXPECT_EQ(AtomicFileWriter::Open(dir_ + "folder"), nullptr);
  EXPECT_EQ(AtomicFileWriter::Open(dir_ + "missing/out"), nullptr);
  EXPECT_EQ(AtomicFileWriter::Open("/dev/null"), nullptr);  // never replace a device
  EXPECT_EQ(AtomicFileWriter::Open(""), nullptr);
}

TEST_F(FileTest, AtomicWriterRefusesAFileWeMayNotWrite) {
  // The folder is writable, the file is not: create-or-truncate would fail, so replacing must
  // too. Root may write any file, so as root the check runs in a child as user nobody.
  const std::string locked = dir_ + "locked";
  Put(locked, "old");
  ::chmod(locked.c_str(), 0444);
  ::chmod(dir_.c_str(), 0777);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    std::_Exit(AtomicFileWriter::Open(locked) == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(locked), "old");
  EXPECT_EQ(Listing(), std::set<std::string>{"locked"});
}

TEST_F(FileTest, FailedWriteLeavesTheOldFileIntact) {
  const std::string path = dir_ + "target";
  const std::string old(64, 'k');
  Put(path, old);
  // The file-size limit makes the write fail part-way; it is set in a child so the test
  // process keeps its limits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGXFSZ left at its default: the writer ignores it, so the write fails with a reason.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    int code = 1;
    std::string data(1000, 'n');
    auto w = AtomicFileWriter::Open(path);
    if (w) {
      try {
        w->Write(data.data(), data.size());
        code = 2;
      } catch (const FileError& e) {
        // The message names the file asked for, never the temporary one.
        if (e.Path() != path || std::string(e.what()) != path +
                                                             ": larger than the file-size "
                                                             "limit allows") {
          std::_Exit(4);
        }
        // A later Commit must not put the partial file in place.
        try {
          w->Commit();
          code = 3;
        } catch (const FileError&) {
          code = 0;
        }
      }
    }
    w.reset();
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(path), old);
  EXPECT_EQ(Listing(), std::set<std::string>{"target"});
}

TEST_F(FileTest, ExistsAndDelete) {
  Put(dir_ + "f", "1");
  fs::create_directory(dir_ + "d");
  EXPECT_TRUE(platform::FileExists(dir_ + "f"));
  EXPECT_FALSE(platform::FileExists(dir_ + "d"));
  EXPECT_FALSE(platform::FileExists(dir_ + "nothing"));
  EXPECT_TRUE(platform::DeleteFile(dir_ + "f"));
  EXPECT_FALSE(platform::DeleteFile(dir_ + "f"));
  EXPECT_FALSE(platform::FileExists(dir_ + "f"));
}

TEST(TempFolderTest, OnePrivateFolderPerProcess) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = platform::TempFolder(); });
  for (auto& t : threads) t.join();
  const std::string folder = seen[0];
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  for (const auto& s : seen) EXPECT_EQ(s, folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The folder is made once per process, so each TMPDIR case runs in a fresh copy of this test
// program. Started with QUILLMERE_TEMPFOLDER_REPORT set, the copy only writes the folder it got
// to that file and exits normally, which runs the exit handlers.
[[maybe_unused]] const bool kReportOnly = [] {
  if (const char* report = std::getenv("QUILLMERE_TEMPFOLDER_REPORT")) {
    std::ofstream(report) << platform::TempFolder();
    std::exit(0);
  }
  return false;
}();

std::string TempFolderOfChild(const char* tmpdir, const std::string& report) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (tmpdir) ::setenv("TMPDIR", tmpdir, 1);
    ::setenv("QUILLMERE_TEMPFOLDER_REPORT", report.c_str(), 1);
    ::execl("/proc/self/exe", "platform_tests", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return test_support::ReadText(report);
}

TEST(TempFolderTest, HonoursAnAbsoluteTmpdirAndIsRemovedAtExit) {
  std::string base = (fs::temp_directory_path() / "quillmere-tmpdir-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const std::string report = base + ".report";
  const std::string got = TempFolderOfChild(base.c_str(), report);
  EXPECT_EQ(got.rfind(base + "/", 0), 0u) << got;
  EXPECT_EQ(got.back(), '/');
  EXPECT_FALSE(fs::exists(got));  // empty, so removed at exit
  EXPECT_TRUE(fs::is_empty(base));

  // A relative or missing TMPDIR is ignored.
  for (const char* bad : {"relative/dir", "/no/such/folder/at/all"}) {
    const std::string other = TempFolderOfChild(bad, report);
    EXPECT_EQ(other.rfind("/tmp/", 0), 0u) << bad << " gave " << other;
  }
  fs::remove_all(base);
  fs::remove(report);
}

}  // namespace
