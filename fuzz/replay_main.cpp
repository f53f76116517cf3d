// Replays every file of the folders (or files) named on the command line through the fuzz
// target, so that a corpus runs as an ordinary test without libFuzzer.
//
//   replay [--expect N] PATH...
//
// A folder that is missing or holds no file fails the replay, and so does a count below N (the
// build passes the committed corpus size), so a moved or emptied corpus cannot pass unnoticed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool RunFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long expected = 0;
  int count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--expect") == 0 && i + 1 < argc) {
      expected = std::strtol(argv[++i], nullptr, 10);
      continue;
    }
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      int inFolder = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (!e.is_regular_file()) continue;
        if (!RunFile(e.path())) {
          std::fprintf(stderr, "cannot read %s\n", e.path().c_str());
          ok = false;
          continue;
        }
        ++inFolder;
      }
      if (inFolder == 0) {
        std::fprintf(stderr, "%s holds no input\n", argv[i]);
        ok = false;
      }
      count += inFolder;
    } else if (std::filesystem::is_regular_file(arg, ec) && RunFile(arg)) {
      ++count;
    } else {
      std::fprintf(stderr, "%s: no such corpus folder or file\n", argv[i]);
      ok = false;
    }
  }
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %d inputs\n", count);
  if (count < expected) {
    std::fprintf(stderr, "expected at least %ld inputs\n", expected);
    ok = false;
  }
  if (count == 0) ok = false;
  return ok ? 0 : 1;
}
