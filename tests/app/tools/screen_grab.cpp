// Saves a picture of the whole X screen as a PNG file, for the GUI smoke test.
//   screen_grab FILE.png
//   screen_grab --while-writing FOLDER FILE.png X Y W H RRGGBB -- PROGRAM [ARG...]
// The second form starts PROGRAM, waits until it has a temporary file open in FOLDER (a file
// made with O_TMPFILE, or a named ".quillmere-*.tmp" one), stops it there, takes the picture,
// lets it go on and prints its process id and how many pixels of the rectangle X Y W H are not
// the colour RRGGBB.
#include <signal.h>
#include <unistd.h>

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStringList>
#include <QThread>
#include <cstdio>

namespace {

// Whether process pid has a temporary file open in folder.
bool WritesTemporary(qint64 pid, const QString& folder) {
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    const QString target = QFile::symLinkTarget(fds.filePath(fd));
    if (!target.startsWith(folder + u'/')) continue;
    const QString name = target.mid(folder.size() + 1);
    if (name.startsWith(u'#') || name.startsWith(QStringLiteral(".quillmere-"))) return true;
  }
  return false;
}

int WhileWriting(int argc, char** argv) {
  if (argc < 12 || QString::fromLocal8Bit(argv[9]) != QStringLiteral("--")) {
    std::fprintf(stderr,
                 "usage: screen_grab --while-writing FOLDER FILE.png X Y W H RRGGBB -- "
                 "PROGRAM [ARG...]\n");
    return 2;
  }
  const QString folder = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
  const QString file = QString::fromLocal8Bit(argv[3]);
  const QRect area(atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), atoi(argv[7]));
  const QColor expected(QStringLiteral("#") + QString::fromLocal8Bit(argv[8]));
  QStringList arguments;
  for (int i = 11; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QScreen* screen = QGuiApplication::primaryScreen();
  QProcess program;
  program.setProgram(QString::fromLocal8Bit(argv[10]));
  program.setArguments(arguments);
  program.setStandardOutputFile(QProcess::nullDevice());  // ours is for the answer
  qint64 pid = 0;
  if (!screen || !program.startDetached(&pid)) {
    std::fprintf(stderr, "screen_grab: cannot start %s\n", argv[10]);
    return 1;
  }
  QElapsedTimer waited;
  waited.start();
  while (!WritesTemporary(pid, folder)) {
    if (waited.elapsed() > 60000 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
      std::fprintf(stderr, "screen_grab: %s wrote nothing in %s\n", argv[10], argv[2]);
      std::printf("%lld -1\n", static_cast<long long>(pid));
      return 1;
    }
    QThread::usleep(200);
  }
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  const QImage shot = screen->grabWindow(0).toImage();
  ::kill(static_cast<pid_t>(pid), SIGCONT);
  long other = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (shot.pixelColor(x, y).rgb() != expected.rgb()) ++other;
    }
  }
  if (!shot.save(file, "PNG")) std::fprintf(stderr, "screen_grab: cannot save %s\n", argv[3]);
  std::printf("%lld %ld\n", static_cast<long long>(pid), other);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  if (argc > 1 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--while-writing")) {
    return WhileWriting(argc, argv);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_grab FILE.png\n");
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "screen_grab: cannot save %s\n", argv[1]);
    return 1;
  }
  return 0;
}
