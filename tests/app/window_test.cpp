// The main window and the About box under the offscreen platform.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "app/about_dialog.h"
#include "app/mix_app.h"
#include "app/mix_dialog.h"
#include "app/qt_adapters.h"
#include "platform/codecs.h"
#include "platform/window.h"

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[10] = "app_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

QImage Skin() {
  return QImage(QStringLiteral(QUILLMERE_RESOURCES "/skin.bmp"));
}

QRgb Rgb(int r, int g, int b) {
  return qRgb(r, g, b);
}

void SolidPng(const QString& path, int width, int height, QRgb colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(path, "PNG"));
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    previous_ =
        app::SetMessageBoxFunction([this](QWidget*, const QString& text, const QString& details) {
          messages_.push_back(text.toStdString());
          details_.push_back(details.toStdString());
          if (onMessage_) onMessage_();
        });
    dialog_ = std::make_unique<MixDialog>();
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  }

  void TearDown() override {
    dialog_.reset();
    app::SetMessageBoxFunction(std::move(previous_));
  }

  QString File(const QString& name) const { return folder_.filePath(name); }

  // Drops urls on the window and lets the queued run go to its end.
  void Drop(const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(QPoint(300, 150), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog_.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(300, 150), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog_.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);  // never a move of the user's files
    EXPECT_TRUE(messages_.empty()) << "the run must not start inside the drop";
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog_->IsRunning());
  }

  // Lets the queued close happen and says whether the window closed.
  bool ClosedAfterEvents() {
    QCoreApplication::processEvents();
    return !dialog_->isVisible();
  }

  QTemporaryDir folder_;
  app::MessageBoxFunction previous_;
  std::vector<std::string> messages_;
  std::vector<std::string> details_;  // of each message, in the same order
  std::function<void()> onMessage_;
  std::unique_ptr<MixDialog> dialog_;
};

TEST_F(WindowTest, FramelessFixedRoundedPanelOnTop) {
  EXPECT_EQ(dialog_->size(), QSize(542, 275));
  EXPECT_EQ(dialog_->minimumSize(), dialog_->maximumSize());
  EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("Quillmere"));
  EXPECT_TRUE(dialog_->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(dialog_->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(dialog_->acceptDrops());
  const QList<QSize> iconSizes = dialog_->windowIcon().availableSizes();
  EXPECT_TRUE(iconSizes.contains(QSize(32, 32)));
  EXPECT_TRUE(iconSizes.contains(QSize(16, 16)));

  const QRegion mask = dialog_->mask();
  for (QPoint corner : {QPoint(0, 0), QPoint(541, 0), QPoint(0, 274), QPoint(541, 274)}) {
    EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
  }
  EXPECT_TRUE(mask.contains(QPoint(271, 137)));
  EXPECT_TRUE(mask.contains(QPoint(271, 0)));
  EXPECT_TRUE(mask.contains(QPoint(0, 137)));

  // The imaging session and the window handle live exactly as long as the window.
  const platform::WindowHandle handle = dialog_->Handle();
  EXPECT_TRUE(platform::IsWindow(handle));
  EXPECT_TRUE(platform::ImagingSession::IsOpen());
  dialog_->close();
  EXPECT_FALSE(platform::IsWindow(handle));
  EXPECT_FALSE(platform::ImagingSession::IsOpen());
}

TEST_F(WindowTest, ModeListStartsOnNormalMixWithFocus) {
  QComboBox* list = dialog_->ModeList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->geometry().topLeft(), QPoint(15, 60));
  EXPECT_EQ(list->width(), 122);
  EXPECT_EQ(list->height(), list->sizeHint().height());
  ASSERT_EQ(list->count(), 4);
  const char* names[] = {"Normal Mix", "Minimum Mix", "Maximum Mix", "Middle Mix"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list->itemText(i).toStdString(), names[i]);
  EXPECT_EQ(list->currentIndex(), 0);
  EXPECT_FALSE(list->isEditable());
  EXPECT_EQ(dialog_->focusWidget(), list);
}

TEST_F(WindowTest, DropMixesInTheSelectedModeNextToTheFirstFile) {
  QDir(folder_.path()).mkdir(QStringLiteral("other"));
  const QRgb a = Rgb(200, 100, 50);  // sum 350
  const QRgb b = Rgb(100, 50, 150);  // sum 300
  SolidPng(File("a.png"), 5, 3, a);
  SolidPng(File("other/b.png"), 4, 4, b);  // a different size: the output is 5 x 4
  const QList<QUrl> urls = {QUrl::fromLocalFile(File("a.png")),
                            QUrl::fromLocalFile(File("other/b.png"))};

  struct Case {
    int mode;
    QRgb both;  // where both inputs cover the pixel
  };
  // b is nearer mid-grey than a; each case gives another colour than the one before it.
  const Case cases[] = {{0, Rgb(150, 75, 100)}, {1, b}, {2, a}, {0, Rgb(150, 75, 100)}, {3, b}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    dialog_->ModeList()->setCurrentIndex(c.mode);
    Drop(urls);
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    QImage out(File("a-b-Mix.bmp"));  // written again each time, replacing the last one
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(out.size(), QSize(5, 4));
    EXPECT_EQ(out.pixel(0, 0), c.both);
    EXPECT_EQ(out.pixel(3, 2), c.both);
    EXPECT_EQ(out.pixel(4, 3), qRgb(0, 0, 0));  // covered by neither input
    QFile::remove(File("a-b-Mix.bmp"));
  }
}

// Files handed over on the command line (a desktop entry's %F, or a shell's relative names)
// are mixed once the window shows, as if dropped on it.
TEST_F(WindowTest, StartFilesAreMixedWhenTheWindowOpens) {
  dialog_.reset();
  QDir(folder_.path()).mkdir(QStringLiteral("in"));
  SolidPng(File("in/a.png"), 3, 2, Rgb(10, 20, 30));
  SolidPng(File("in/b.png"), 2, 2, Rgb(30, 40, 50));
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(folder_.path()));

  MixApp app;
  app.SetStartFiles({QStringLiteral("in/a.png"), QStringLiteral("in/../in/b.png")});
  // The window is modal: close it once the output is there, or after a while in any case.
  int waited = 0;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    QWidget* window = QApplication::activeModalWidget();
    if (window && (QFile::exists(File("in/a-b-Mix.bmp")) || ++waited > 1000)) window->close();
  });
  closer.start(10);
  EXPECT_EQ(app.InitInstance(), 0);
  closer.stop();
  QDir::setCurrent(before);

  EXPECT_TRUE(messages_.empty()) << messages_.front();
  QImage out(File("in/a-b-Mix.bmp"));
  ASSERT_FALSE(out.isNull());
  EXPECT_EQ(out.size(), QSize(3, 2));
  EXPECT_EQ(out.pixel(0, 0), Rgb(20, 30, 40));
}

// Start files given as relative names: the failure details name each file by its absolute path,
// as a drop of the same files from the desktop does.
TEST_F(WindowTest, StartFilesThatFailAreNamedByTheirAbsolutePaths) {
  QDir(folder_.path()).mkdir(QStringLiteral("in"));
  SolidPng(File("in/a.png"), 3, 2, Rgb(10, 20, 30));
  QFile text(File("in/notes.txt"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a picture\n");
  text.close();
  Drop({QUrl::fromLocalFile(File("in/a.png")), QUrl::fromLocalFile(File("in/notes.txt"))});
  ASSERT_EQ(messages_, std::vector<std::string>{"Failed !"});
  const std::vector<std::string> dropped = details_;
  dialog_.reset();

  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(folder_.path()));
  const std::string absolute = QDir::currentPath().toStdString() + "/in/notes.txt";
  for (const QString& relative :
       {QStringLiteral("in/notes.txt"), QStringLiteral("./in/../in/notes.txt")}) {
    SCOPED_TRACE(relative.toStdString());
    messages_.clear();
    details_.clear();
    MixApp app;
    app.SetStartFiles({QStringLiteral("in/a.png"), relative});
    int waited = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      QWidget* window = QApplication::activeModalWidget();
      if (window && (!messages_.empty() || ++waited > 1000)) window->close();
    });
    closer.start(10);
    EXPECT_EQ(app.InitInstance(), 0);
    closer.stop();
    EXPECT_EQ(messages_, std::vector<std::string>{"Failed !"});
    EXPECT_EQ(details_, std::vector<std::string>{absolute + ": not an image file"});
    EXPECT_EQ(details_, dropped);
  }
  QDir::setCurrent(before);
}

TEST_F(WindowTest, BadDropsShowTheirMessageAndWriteNothing) {
  SolidPng(File("a.png"), 3, 3, Rgb(1, 2, 3));
  QFile text(File("notes.txt"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a picture\n");
  text.close();

  QDir(folder_.path()).mkdir(QStringLiteral("photos"));
  const std::string folder = folder_.path().toStdString();

  struct Case {
    const char* name;
    QList<QUrl> urls;
    const char* message;
    std::string details;  // behind the box's details button, one line per cause
  };
  const Case cases[] = {
      {"one file",
       {QUrl::fromLocalFile(File("a.png"))},
       "At least two images files are needed !",
       ""},
      {"one file and a web address",
       {QUrl::fromLocalFile(File("a.png")), QUrl(QStringLiteral("https://example.org/b.png"))},
       "At least two images files are needed !",
       ""},
      {"a file that is not an image",
       {QUrl::fromLocalFile(File("a.png")), QUrl::fromLocalFile(File("notes.txt"))},
       "Failed !",
       folder + "/notes.txt: not an image file"},
      {"a folder and a file that is not an image",
       {QUrl::fromLocalFile(File("photos")), QUrl::fromLocalFile(File("a.png")),
        QUrl::fromLocalFile(File("notes.txt"))},
       "Failed !",
       folder + "/photos: is a folder, not an image file\n" + folder +
           "/notes.txt: not an image file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    details_.clear();
    Drop(c.urls);
    EXPECT_EQ(messages_, std::vector<std::string>{c.message});
    EXPECT_EQ(details_, std::vector<std::string>{c.details});
    EXPECT_EQ(QDir(folder_.path()).entryList(QDir::Files).size(), 2);
  }
}

// The "Failed !" box: the first five reasons under its text, "and N more" for the rest, all of
// them behind its details button, and wide enough that no reason wraps.
TEST(WarningBoxTest, ShowsTheFirstReasonsUnwrappedAndAllInItsDetails) {
  const struct {
    int reasons;
    int linesShown;
    const char* last;
  } cases[] = {
      {1, 1, "notes-1.txt"}, {5, 5, "notes-5.txt"}, {6, 6, "and 1 more"}, {9, 6, "and 4 more"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reasons);
    QStringList reasons;
    for (int i = 1; i <= c.reasons; ++i) {
      reasons << QStringLiteral(
                     "/home/someone/Pictures/holidays/2026/<b>/notes-%1.txt: not an "
                     "image file")
                     .arg(i);
    }
    const QString details = reasons.join(u'\n');
    const std::unique_ptr<QMessageBox> box =
        app::MakeWarningBox(nullptr, QStringLiteral("Failed !"), details);
    EXPECT_EQ(box->text(), QStringLiteral("Failed !"));
    EXPECT_EQ(box->detailedText(), details);
    const QStringList shown = box->informativeText().split(u'\n');
    EXPECT_EQ(shown.size(), c.linesShown);
    EXPECT_EQ(shown.mid(0, 5), reasons.mid(0, 5));
    EXPECT_TRUE(shown.back().contains(QString::fromUtf8(c.last))) << shown.back().toStdString();

    box->show();
    auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);  // a "<b>" in a name stays text
    const QFontMetrics metrics(informative->font());
    EXPECT_GE(informative->width(), metrics.horizontalAdvance(reasons[0]));
    EXPECT_EQ(informative->height(), informative->heightForWidth(100000));  // no line wraps
    auto* pane = box->findChild<QTextEdit*>();
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->lineWrapMode(), QTextEdit::NoWrap);
    box->hide();
  }
}

// A press arms the move; a release in place leaves it a click, and only a pointer that has
// travelled a few pixels with the button held starts it (the window manager's move, which the
// offscreen platform has not: the panel stays).
TEST_F(WindowTest, MoveStartsOnlyOnceThePointerHasTravelled) {
  auto send = [this](QEvent::Type type, QPoint client, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(client), QPointF(dialog_->mapToGlobal(client)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(dialog_.get(), &event);
  };
  const QPoint start = dialog_->pos();
  send(QEvent::MouseButtonPress, {100, 150}, Qt::LeftButton);
  EXPECT_TRUE(dialog_->MovePending());
  send(QEvent::MouseButtonRelease, {100, 150}, Qt::NoButton);
  EXPECT_FALSE(dialog_->MovePending());
  send(QEvent::MouseMove, {140, 170}, Qt::NoButton);  // no button: nothing follows
  EXPECT_EQ(dialog_->pos(), start);

  send(QEvent::MouseButtonPress, {100, 150}, Qt::LeftButton);
  send(QEvent::MouseMove, {102, 148}, Qt::LeftButton);  // under the threshold
  EXPECT_TRUE(dialog_->MovePending());
  EXPECT_EQ(dialog_->pos(), start);
  send(QEvent::MouseMove, {100, 147}, Qt::LeftButton);
  EXPECT_FALSE(dialog_->MovePending());
  send(QEvent::MouseButtonRelease, {100, 147}, Qt::NoButton);
  EXPECT_EQ(dialog_->pos(), start);
}

TEST_F(WindowTest, HotSpotClosesOnPressAndDoubleClick) {
  struct Case {
    QPoint point;
    QEvent::Type type;
    bool closes;
  };
  const Case cases[] = {
      {{505, 39}, QEvent::MouseButtonPress, true},
      {{541, 20}, QEvent::MouseButtonPress, true},
      {{504, 39}, QEvent::MouseButtonPress, false},
      {{505, 40}, QEvent::MouseButtonPress, false},
      {{100, 150}, QEvent::MouseButtonPress, false},
      {{520, 27}, QEvent::MouseButtonDblClick, true},
      {{504, 27}, QEvent::MouseButtonDblClick, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x() << "," << c.point.y() << " " << c.type);
    if (!dialog_->isVisible()) {
      dialog_ = std::make_unique<MixDialog>();
      dialog_->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    }
    EXPECT_EQ(dialog_->OnNcHitTest(dialog_->mapToGlobal(c.point)), c.closes ? 20 : 2);
    QMouseEvent event(c.type, QPointF(c.point), QPointF(dialog_->mapToGlobal(c.point)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog_.get(), &event);
    EXPECT_TRUE(dialog_->isVisible()) << "the close is queued, not done inside the handler";
    EXPECT_EQ(ClosedAfterEvents(), c.closes);
  }
}

TEST_F(WindowTest, EscapeAndEnterCloseButNotInsideTheOpenList) {
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(key);
    dialog_ = std::make_unique<MixDialog>();
    dialog_->show();
    dialog_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));

    // Keys go to the open list's own window, as the platform sends them there.
    dialog_->ModeList()->showPopup();
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    QTest::keyClick(popup->windowHandle(), key,
                    key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog_->isVisible()) << "the key belonged to the open list";
    if (QWidget* open = QApplication::activePopupWidget()) open->close();

    QTest::keyClick(dialog_->windowHandle(), key,
                    key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    EXPECT_TRUE(ClosedAfterEvents());
    EXPECT_EQ(dialog_->result(), key == Qt::Key_Escape ? QDialog::Rejected : QDialog::Accepted);
  }
}

TEST_F(WindowTest, GrabShowsTheSkin) {
  const QImage skin = Skin();
  ASSERT_EQ(skin.size(), QSize(542, 275));
  const QImage shown = dialog_->grab().toImage();
  for (QPoint p : {QPoint(0, 0), QPoint(60, 30), QPoint(518, 27), QPoint(300, 150), QPoint(60, 160),
                   QPoint(400, 262)}) {
    EXPECT_EQ(QColor(shown.pixel(p)), QColor(skin.pixel(p))) << p.x() << "," << p.y();
  }
  // Drawn into a buffer with alpha, as a compositing display does, the panel stays opaque.
  QImage withAlpha(dialog_->size(), QImage::Format_ARGB32_Premultiplied);
  withAlpha.fill(Qt::transparent);
  dialog_->render(&withAlpha);
  for (QPoint p : {QPoint(60, 30), QPoint(300, 150), QPoint(400, 262)}) {
    EXPECT_EQ(withAlpha.pixel(p), skin.pixel(p)) << p.x() << "," << p.y();
  }
}

TEST_F(WindowTest, PreviewBuildsOnTheWindowUntilTheRedraw) {
  // 271 x 137 inputs: each output pixel becomes its own preview point, two pixels apart.
  const QRgb colour = Rgb(10, 200, 30);
  SolidPng(File("a.png"), 271, 137, colour);
  SolidPng(File("b.png"), 271, 137, colour);
  // An earlier run, with no paint in between, must not cost this run's preview any point.
  Drop({QUrl::fromLocalFile(File("a.png"))});
  messages_.clear();
  QImage during;
  platform::ColorRef firstPoint = 0;
  onMessage_ = [&] {
    during = dialog_->grab().toImage();
    firstPoint = dialog_->ClientSurface().GetPixel(2, 0);  // output (1, 0), drawn first
  };
  // A file-size limit makes the write fail once the mix is done (a folder in the way would be
  // refused before it starts), so the "Failed !" box comes up with the finished preview still
  // on the window.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit small{4096, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Drop({QUrl::fromLocalFile(File("a.png")), QUrl::fromLocalFile(File("b.png"))});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(messages_, std::vector<std::string>{"Failed !"});
  ASSERT_FALSE(during.isNull());
  EXPECT_EQ(firstPoint, platform::Rgb(10, 200, 30));

  const QImage skin = Skin();
  // Output (150, 100) lands on (300, 200); (301, 200) and (300, 201) stay skin.
  EXPECT_EQ(during.pixel(300, 200), colour);
  EXPECT_EQ(during.pixel(540, 272), colour);  // output (270, 136)
  EXPECT_EQ(QColor(during.pixel(301, 200)), QColor(skin.pixel(301, 200)));
  EXPECT_EQ(QColor(during.pixel(300, 201)), QColor(skin.pixel(300, 201)));

  const QImage after = dialog_->grab().toImage();
  EXPECT_EQ(QColor(after.pixel(300, 200)), QColor(skin.pixel(300, 200)));
}

TEST_F(WindowTest, CloseDuringARunWaitsForItsEnd) {
  SolidPng(File("a.png"), 2, 2, Rgb(1, 2, 3));
  bool visibleInBox = false;
  bool sessionInBox = false;
  onMessage_ = [&] {
    dialog_->close();  // e.g. from the taskbar while the box is up
    QCoreApplication::processEvents();
    visibleInBox = dialog_->isVisible();
    sessionInBox = platform::ImagingSession::IsOpen();
  };
  Drop({QUrl::fromLocalFile(File("a.png"))});
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(visibleInBox);
  EXPECT_TRUE(sessionInBox);
  EXPECT_TRUE(ClosedAfterEvents());
  EXPECT_FALSE(platform::ImagingSession::IsOpen());
}

TEST(SkinTest, CloseMarkIsTheOnlyRedAndSitsInTheHotSpot) {
  const QImage skin = Skin();
  ASSERT_EQ(skin.size(), QSize(542, 275));
  EXPECT_EQ(skin.depth(), 32);  // Qt's view of the 24-bit file
  int inside = 0;
  for (int y = 0; y < skin.height(); ++y) {
    for (int x = 0; x < skin.width(); ++x) {
      const QColor c(skin.pixel(x, y));
      if (c.red() < 180 || c.green() > 90 || c.blue() > 90) continue;
      const bool inMark = x >= 512 && x <= 525 && y >= 20 && y <= 34;
      EXPECT_TRUE(inMark) << "red at " << x << "," << y;
      inside += inMark;
    }
  }
  EXPECT_GT(inside, 20);
  EXPECT_EQ(QColor(skin.pixel(0, 0)), QColor(Qt::black));
}

TEST(AboutDialogTest, TextsButtonAndDialogUnitLayout) {
  AboutDialog about;
  EXPECT_EQ(about.windowTitle(), QStringLiteral("About Quillmere"));
  EXPECT_EQ(about.size(), about.MapDialogRect(0, 0, 235, 55).size());

  QStringList texts;
  QLabel* version = nullptr;
  for (QLabel* label : about.findChildren<QLabel*>()) {
    if (label->pixmap().isNull()) texts << label->text();
    if (label->text() == QStringLiteral("Quillmere Version 1.0")) version = label;
  }
  ASSERT_EQ(texts.size(), 3);
  EXPECT_EQ(texts[0], QStringLiteral("Quillmere Version 1.0"));
  EXPECT_TRUE(texts[1].startsWith(QStringLiteral("Copyright"))) << texts[1].toStdString();
  EXPECT_FALSE(texts[2].isEmpty());
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->pos(), about.MapDialogRect(40, 10, 0, 0).topLeft());

  const auto buttons = about.findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("OK"));
  EXPECT_TRUE(buttons[0]->isDefault());
  EXPECT_EQ(buttons[0]->geometry(), about.MapDialogRect(178, 7, 50, 14));
}

// The address line names the installed documents beside the binary's prefix, or the help
// command where there are none (a build tree).
TEST(AboutDialogTest, DocumentsPlaceIsOneThatExists) {
  QTemporaryDir prefix;
  ASSERT_TRUE(prefix.isValid());
  const QDir root(prefix.path());
  ASSERT_TRUE(root.mkpath(QStringLiteral("bin")));
  EXPECT_EQ(AboutDocumentsPlace(root.filePath(QStringLiteral("bin"))),
            QStringLiteral("quillmere --help"));
  ASSERT_TRUE(root.mkpath(QStringLiteral("share/doc/quillmere")));
  EXPECT_EQ(AboutDocumentsPlace(root.filePath(QStringLiteral("bin"))),
            QDir::cleanPath(root.absoluteFilePath(QStringLiteral("share/doc/quillmere"))));
}

TEST_F(WindowTest, ContextMenuAndSystemCommandShowTheAboutBox) {
  QStringList seen;
  // Closes whatever modal box or menu comes up, noting what it was; gives up after a few
  // seconds so that a failure cannot hang the test.
  int tries = 0;
  std::function<void()> answer = [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* action : menu->actions()) seen << action->text();
      QTimer::singleShot(0, answer);
      menu->setActiveAction(menu->actions().value(0));
      QTest::keyClick(menu, Qt::Key_Return);
      return;
    }
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != dialog_.get()) {
      seen << modal->windowTitle();
      modal->close();
      return;
    }
    if (++tries < 500) QTimer::singleShot(10, answer);
  };

  QTimer::singleShot(0, answer);
  dialog_->OnSysCommand(0x0010);
  EXPECT_EQ(seen, QStringList{QStringLiteral("About Quillmere")});

  seen.clear();
  QTimer::singleShot(0, answer);
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(300, 150),
                          dialog_->mapToGlobal(QPoint(300, 150)));
  QCoreApplication::sendEvent(dialog_.get(), &event);
  EXPECT_EQ(seen, (QStringList{QStringLiteral("&About Quillmere..."),
                               QStringLiteral("About Quillmere")}));
  EXPECT_TRUE(dialog_->isVisible());
}

TEST(AdapterTest, DropHandleKeepsOrderAndEmptiesNonLocalItems) {
  const platform::DropHandle drop = app::DropHandleFromUrls(
      {QUrl::fromLocalFile(QStringLiteral("/p/b.jpg")), QUrl(QStringLiteral("https://x/y.png")),
       QUrl::fromLocalFile(QStringLiteral("/p/a b.png"))});
  ASSERT_EQ(drop.QueryCount(), 3u);
  char buffer[64];
  drop.QueryItem(0, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/p/b.jpg");
  EXPECT_EQ(drop.QueryLength(1), 0u);
  drop.QueryItem(2, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/p/a b.png");
}

}  // namespace
