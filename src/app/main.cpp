#include <QApplication>
#include <QStringList>
#include <cstdio>

#include "app/app_strings.h"
#include "app/command_line.h"
#include "app/mix_app.h"

namespace {

// Prints the usage or the version when asked for; returns the exit code, or -1 to go on.
int Answer(const app::CommandLine& line) {
  switch (line.action) {
    case app::CommandLine::Action::kHelp:
      std::printf("%s\n%s", app::kUsage, app::kHelp);
      return 0;
    case app::CommandLine::Action::kVersion:
      std::printf("%s\n", app::kVersionLine);
      return 0;
    case app::CommandLine::Action::kError:
      std::fprintf(stderr, "quillmere: %s\n%s\n", line.error.toLocal8Bit().constData(),
                   app::kUsage);
      return 2;
    case app::CommandLine::Action::kRun:
      break;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version need no display: answered before Qt opens one.
  QStringList raw;
  for (int i = 1; i < argc; ++i) raw.push_back(QString::fromLocal8Bit(argv[i]));
  const app::CommandLine early = app::ParseCommandLine(raw);
  if (early.action == app::CommandLine::Action::kHelp ||
      early.action == app::CommandLine::Action::kVersion) {
    return Answer(early);
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(app::kAppName));
  QGuiApplication::setDesktopFileName(QStringLiteral("quillmere"));

  // Qt has taken its own options (-platform, -display, ...) out of the arguments by now.
  const app::CommandLine line = app::ParseCommandLine(QApplication::arguments().mid(1));
  if (const int code = Answer(line); code >= 0) return code;

  MixApp theApp;
  theApp.SetStartFiles(line.files);
  return theApp.InitInstance();
}
