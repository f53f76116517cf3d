// The window's command line: files, or the usage or the version instead of files.
#include <gtest/gtest.h>

#include "app/command_line.h"

namespace {

using Action = app::CommandLine::Action;

TEST(CommandLineTest, FilesHelpVersionAndUnknownOptions) {
  struct Case {
    QStringList arguments;
    Action action;
    QStringList files;
  };
  // Files are compared in each row, so the a.jpg beside --help, --version or a wrong option must
  // not come back.
  const Case cases[] = {
      {{}, Action::kRun, {}},
      {{"a.jpg", "/p/b.png", "-"}, Action::kRun, {"a.jpg", "/p/b.png", "-"}},
      {{"--help"}, Action::kHelp, {}},
      {{"a.jpg", "-h"}, Action::kHelp, {}},
      {{"--version", "a.jpg"}, Action::kVersion, {}},
      {{"-x", "--version"}, Action::kVersion, {}},  // asked for, even after a wrong option
      {{"a.jpg", "--mode", "b.jpg"}, Action::kError, {}},
      {{"--", "--help", "-b.jpg"}, Action::kRun, {"--help", "-b.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(u' ').toStdString());
    const app::CommandLine line = app::ParseCommandLine(c.arguments);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.files, c.files);
    // An error text goes with kError alone: -x followed by --version has to come back with none.
    EXPECT_EQ(line.error.isEmpty(), c.action != Action::kError);
  }
  // The table checks just that an error is present; its wording, with the option quoted as typed,
  // is checked here.
  EXPECT_EQ(app::ParseCommandLine({"--mode"}).error, QStringLiteral("unknown option '--mode'"));
}

}  // namespace
