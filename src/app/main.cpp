#include <QApplication>
#include <QStringList>

#include "app/app_strings.h"
#include "app/mix_app.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(app::kAppName));
  QGuiApplication::setDesktopFileName(QStringLiteral("quillmere"));

  QStringList files = QApplication::arguments().mid(1);
  files.removeAll(QStringLiteral("--"));

  MixApp theApp;
  theApp.SetStartFiles(std::move(files));
  return theApp.InitInstance();
}
