// The command line of quillmere-mix: its option table and what a parse of argv found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The output formats offered by name (--format) and by extension (-o FILE).
struct CliFormat {
  std::string name;      // "jpeg"
  std::string mimeType;  // "image/jpeg"; "image/bmp" is the 24-bit BMP writer
};

struct CliOptions {
  int mode = 0;                                // MixMode or StackMode
  std::optional<uint32_t> kappaHundredths;     // --kappa x 100, 100 to 1000 (sigma-clip only)
  std::optional<std::string> output;           // -o; "-" is standard output
  std::optional<CliFormat> format;             // --format, else from the extension of -o
  std::optional<int> quality;                  // --quality, 1 to 100
  bool autoOrient = false;                     // --auto-orient
  std::optional<int> jobs;                     // --jobs, at least 1
  std::optional<uint64_t> memoryLimit;         // --memory-limit, in bytes
  std::vector<std::string> darks;              // --dark, in order; "-" is standard input
  std::optional<int> rejectK;                  // --reject[=K], 1 to 10
  std::optional<uint32_t> fadeTenThousandths;  // --fade x 10000, 1 to 9999
  std::optional<std::string> frames;           // --frames DIR
  CliFormat frameFormat;                       // --format when given, else JPEG
  bool framesOnly = false;                     // --frames-only
  std::optional<int> depth;                    // --depth, 8 or 16
  bool quiet = false;                          // -q
  std::vector<std::string> files;              // in order; "-" is standard input
};

struct CliParse {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  std::string error;  // for kUsageError: the message, without the program's name
};

// Parses argv with getopt_long (combined short options, --name=value, unambiguous
// abbreviations, options anywhere before "--"), then checks the values and how they combine:
// the output's format, "-o -" with --format, "-" read once (among the inputs and the darks) and
// never with --reject, -o naming a folder or one of the inputs (the same file, by device and
// inode), --fade and --frames with the modes they take.
CliParse ParseCommandLine(int argc, char** argv, CliOptions& options);

// The format named by --format or by an output file's extension (case-insensitive); nothing
// when there is none.
std::optional<CliFormat> FormatByName(const std::string& name);
std::optional<CliFormat> FormatByExtension(const std::string& path);

inline constexpr const char* kCliProgram = "quillmere-mix";
inline constexpr const char* kCliVersion = "quillmere-mix 1.0";
extern const char* const kCliUsage;
extern const char* const kCliHelp;
