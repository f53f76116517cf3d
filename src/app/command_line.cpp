/*
 * Sorts the words in one pass: help or version returns at once, while an unknown option is
 * reported only after the loop.
 */
#include "app/command_line.h"

namespace app {

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine line;
  bool optionsEnded = false;
  for (const QString& argument : arguments) {
    // The size test makes a lone "-" a file.
    if (optionsEnded || argument.size() < 2 || !argument.startsWith(u'-')) {
      line.files.push_back(argument);
    } else if (argument == QLatin1String("--")) {
      optionsEnded = true;
    } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
      return {CommandLine::Action::kHelp, {}, {}};
    } else if (argument == QLatin1String("--version")) {
      return {CommandLine::Action::kVersion, {}, {}};
    } else if (line.error.isEmpty()) {
      // Keeps the first unknown option and scans on: "-x --help" still gives kHelp.
      line.error = QStringLiteral("unknown option '%1'").arg(argument);
    }
  }
  if (!line.error.isEmpty()) {
    line.action = CommandLine::Action::kError;
    line.files.clear();
  }
  return line;
}

}  // namespace app
