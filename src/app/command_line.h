// The window's command line: files to mix as if dropped on the window, or a request for the
// usage or the version.
#pragma once

#include <QString>
#include <QStringList>

namespace app {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kError };
  Action action = Action::kRun;
  QStringList files;  // kRun: in the order given
  QString error;      // kError: what was wrong
};

// arguments without the program's name. "-h"/"--help" and "--version" win wherever they stand
// before "--"; any other word that starts with "-" is an unknown option; after "--" every word
// is a file.
CommandLine ParseCommandLine(const QStringList& arguments);

inline constexpr const char* kUsage = "usage: quillmere [FILE...]";
inline constexpr const char* kHelp =
    "Shows the Quillmere panel: drop two or more photos on it to mix them into one.\n"
    "Files given here are mixed as soon as the panel is up, as if dropped on it.\n"
    "\n"
    "  -h, --help     show this help\n"
    "      --version  show the version\n";
inline constexpr const char* kVersionLine = "quillmere 1.0";

}  // namespace app
