#include "app/mix_dialog.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/about_dialog.h"
#include "app/app_strings.h"
#include "app/desktop_notifier.h"
#include "app/dialog_mix_host.h"
#include "app/qt_adapters.h"
#include "mix/mix_run.h"
#include "mix/stream_mix.h"
#include "platform/region.h"
#include "platform/resources.h"

namespace {

// About 30 frames a second while a run draws its preview.
constexpr qint64 kPreviewIntervalMs = 33;

// The fill used when the skin cannot be loaded, so the window is never left unpainted.
constexpr platform::ColorRef kNoSkinColor = platform::Rgb(0x1E, 0x5A, 0xA8);

// A drop is always taken as a copy: a "move" would let the file manager delete the originals.
bool AcceptAsCopy(QDropEvent* event) {
  if (!event->mimeData()->hasUrls() || !(event->possibleActions() & Qt::CopyAction)) {
    return false;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  return true;
}

// The mode list opens its popup below the field, as a drop-down list does, rather than over it
// with the current entry on the field (what some styles do).
class DropDownListStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ComboBox_Popup) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

MixDialog::MixDialog(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  m_hIcon = app::LoadIconResource(app::kIdrMainFrame);

  platform::BitmapInfoHeader header;
  header.biWidth = kWidth;
  header.biHeight = -kHeight;  // top-down, like the image that shows it
  header.biBitCount = 32;
  header.biCompression = platform::kBiRgb;
  bitmap_ = platform::Bitmap::CreateDibSection(header);
  if (bitmap_) {
    surface_.SelectBitmap(bitmap_.get());
    image_ = app::ImageOverBitmap(*bitmap_);
  }

  setAcceptDrops(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFixedSize(kWidth, kHeight);
  host_ = std::make_unique<DialogMixHost>(*this);
  handle_ = platform::RegisterWindow(this);
}

MixDialog::~MixDialog() {
  OnDestroy();
  image_ = QImage();
  surface_.SelectBitmap(nullptr);
}

bool MixDialog::OnInitDialog() {
  session_ = std::make_unique<platform::ImagingSession>();
  setWindowTitle(QString::fromUtf8(app::kAppName));

  setFixedSize(kWidth, kHeight);
  if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.x() + (area.width() - kWidth) / 2, area.y() + (area.height() - kHeight) / 2);
  }

  setMask(
      app::ToQRegion(platform::Region::RoundRect(0, 0, kWidth, kHeight, kCornerSize, kCornerSize)));
  setWindowIcon(m_hIcon);

  m_combo = new QComboBox(this);
  auto* style = new DropDownListStyle;
  style->setParent(m_combo);
  m_combo->setStyle(style);
  m_combo->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  // Indexes are the mix modes 0..3.
  m_combo->addItems({"Normal Mix", "Minimum Mix", "Maximum Mix", "Middle Mix"});
  m_combo->setCurrentIndex(0);
  m_combo->setGeometry(15, 60, 122, m_combo->sizeHint().height());
  m_combo->show();
  m_combo->setFocus(Qt::OtherFocusReason);
  // Brought to the foreground once it is on screen.
  QMetaObject::invokeMethod(
      this, [this] { activateWindow(); }, Qt::QueuedConnection);
  return true;
}

void MixDialog::OnPaint() {
  if (!bitmap_) return;
  const platform::Rect all{0, 0, kWidth, kHeight};
  if (isMinimized()) {
    surface_.FillSolidRect(all, 0);
    QPainter painter(&image_);
    constexpr int kIconSize = 32;
    m_hIcon.paint(&painter, (width() - kIconSize + 1) / 2, (height() - kIconSize + 1) / 2,
                  kIconSize, kIconSize);
    return;
  }
  // Loaded afresh for every paint.
  std::unique_ptr<platform::Bitmap> skin = platform::LoadBitmapResource(app::kIdbSkin);
  if (!skin) {
    surface_.FillSolidRect(all, kNoSkinColor);
    return;
  }
  platform::Surface memory;
  memory.SelectBitmap(skin.get());
  surface_.CopyPixels(0, 0, kWidth, kHeight, memory, 0, 0);
  memory.SelectBitmap(nullptr);
}

bool MixDialog::InHotSpot(QPoint screenPoint) const {
  const QPoint client = mapFromGlobal(screenPoint);
  return client.x() > 504 && client.y() < 40;
}

int MixDialog::OnNcHitTest(QPoint screenPoint) {
  return InHotSpot(screenPoint) ? app::kHtClose : app::kHtCaption;
}

void MixDialog::OnNcLButtonDown(int hitTest, QPoint screenPoint) {
  (void)hitTest;
  if (InHotSpot(screenPoint)) {
    QueueClose();
    return;
  }
  // The move waits for the pointer to travel (StartMoveOnceMoved): a window manager asked to
  // move on a press alone may grab the pointer only after a quick release, and then the
  // panel follows the pointer with no button held until the next press.
  movePending_ = true;
  pressPoint_ = screenPoint;
}

void MixDialog::StartMoveOnceMoved(QPoint screenPoint) {
  if (!movePending_) return;
  const QPoint travelled = screenPoint - pressPoint_;
  if (std::max(std::abs(travelled.x()), std::abs(travelled.y())) < kMoveThreshold) return;
  movePending_ = false;
  // The platform's own move, as a drag on a caption bar starts it. The manager follows the
  // pointer from here on: the panel keeps the few pixels it lags behind.
  if (QWindow* window = windowHandle()) window->startSystemMove();
}

void MixDialog::OnNcLButtonDblClk(int hitTest, QPoint screenPoint) {
  (void)hitTest;
  if (InHotSpot(screenPoint)) QueueClose();
}

void MixDialog::OnSysCommand(unsigned id) {
  switch (id & 0xFFF0) {
    case app::kIdmAboutBox: {
      AboutDialog about(this);
      about.exec();
      break;
    }
    case app::kScClose:
      QueueClose();
      break;
    case app::kScMinimize:
      showMinimized();
      break;
    default:
      break;
  }
}

void MixDialog::OnDropFiles(const platform::DropHandle& drop) {
  if (running_ || destroyed_) return;
  // The preview draws over the skin: paint it now, or the run's first present would paint it
  // over the points drawn so far.
  if (skinPending_) {
    OnPaint();
    skinPending_ = false;
  }
  running_ = true;
  previewTimer_.invalidate();
  std::optional<MixOutcome> outcome;
  try {
    MixRequest request;
    request.mode = ModeList() ? ModeList()->currentIndex() : 0;
    request.progress = true;  // the host shows the whole preview as the writing starts
    outcome = RunDropMix(*host_, request, ProbeMixFiles(drop));
  } catch (...) {
    // The run reports its own failures; this keeps anything it let through out of Qt.
    host_->ShowMessage(kFailedMessage);
    host_->Redraw();
  }
  running_ = false;
  // Success says nothing in the panel; the desktop is told where the file went.
  if (outcome && outcome->result == MixOutcome::Result::kWritten) {
    if (!notifier_) {
      notifier_ = std::make_unique<app::DesktopNotifier>(QDBusConnection::sessionBus());
    }
    notifier_->NotifyMixed(static_cast<int>(outcome->inputs.size()),
                           QFile::decodeName(outcome->outputPath.c_str()));
  }
  // Whatever the run left on the surface, the next paint shows the skin again.
  skinPending_ = true;
  if (closePending_) {
    closePending_ = false;
    QueueClose();
  }
}

void MixDialog::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  session_.reset();
  platform::UnregisterWindow(handle_);  // also clears it as the main window
}

void MixDialog::RedrawNow() {
  skinPending_ = true;
  if (isVisible() && updatesEnabled()) {
    repaint();
    app::FlushDisplay();
  }
  if (skinPending_) {  // not on screen: keep the surface right all the same
    OnPaint();
    skinPending_ = false;
  }
}

void MixDialog::PresentPreview() {
  if (previewTimer_.isValid() && previewTimer_.elapsed() < kPreviewIntervalMs) return;
  PresentNow();
  previewTimer_.start();
}

void MixDialog::PresentNow() {
  if (isVisible() && updatesEnabled()) {
    repaint();
    app::FlushDisplay();  // on the screen now, not once the run gives the event loop back
  }
}

void MixDialog::SetNotifier(std::unique_ptr<app::DesktopNotifier> notifier) {
  notifier_ = std::move(notifier);
}

void MixDialog::SetInitialDrop(platform::DropHandle drop) {
  initialDrop_ = std::move(drop);
  hasInitialDrop_ = true;
}

void MixDialog::QueueClose() {
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

// A frameless window sits at (0, 0) inside the frame that a reparenting window manager puts
// around it, so when the manager moves that frame into place the window itself gets no configure
// event. Qt then knows the position only from the one configure event before the window was
// mapped, and it asks the server for the position when it reads that event: if the manager has
// just reparented the window and not yet placed the frame, the answer is (0, 0) and Qt keeps it,
// so the list's popup, the hot spot, message boxes and the first drag are all placed off the
// panel. Asking for the position again once the window is on screen makes the manager answer
// with a configure event that carries the real one.
void MixDialog::ConfirmPosition() {
  QWindow* window = windowHandle();
  if (!window || !isVisible()) return;
  const QPoint wanted = geometry().topLeft();
  if (window->position() != wanted) window->setPosition(wanted);
}

void MixDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!initialised_ && !event->spontaneous()) {
    initialised_ = true;
    OnInitDialog();
  }
}

void MixDialog::paintEvent(QPaintEvent* event) {
  (void)event;
  if (!exposed_) {
    // A paint means the window is on screen, placed by the window manager if there is one.
    exposed_ = true;
    QMetaObject::invokeMethod(
        this, [this] { ConfirmPosition(); }, Qt::QueuedConnection);
  }
  // During a run the surface carries the preview; only a redraw brings the skin back.
  if (skinPending_ || !running_) {
    OnPaint();
    skinPending_ = false;
  }
  QPainter painter(this);
  if (image_.isNull()) {
    painter.fillRect(rect(), Qt::black);
  } else {
    // Else a display that composes with alpha would show the panel see-through.
    app::MakeOpaque(*bitmap_);
    painter.drawImage(0, 0, image_);
  }
  if (hasInitialDrop_) {
    // Files given at start mix once the window is on screen.
    hasInitialDrop_ = false;
    QMetaObject::invokeMethod(
        this, [this, drop = std::move(initialDrop_)] { OnDropFiles(drop); }, Qt::QueuedConnection);
  }
}

void MixDialog::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QDialog::mousePressEvent(event);
    return;
  }
  const QPoint point = event->globalPosition().toPoint();
  OnNcLButtonDown(OnNcHitTest(point), point);
  event->accept();
}

void MixDialog::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) {
    movePending_ = false;
    QDialog::mouseMoveEvent(event);
    return;
  }
  StartMoveOnceMoved(event->globalPosition().toPoint());
  event->accept();
}

void MixDialog::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) movePending_ = false;  // a click: no move
  QDialog::mouseReleaseEvent(event);
}

void MixDialog::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QDialog::mouseDoubleClickEvent(event);
    return;
  }
  const QPoint point = event->globalPosition().toPoint();
  OnNcLButtonDblClk(OnNcHitTest(point), point);
  event->accept();
}

void MixDialog::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* about = menu.addAction(
      app::LoadStringResource(app::kIdsAboutBox, QString::fromUtf8(app::kAboutMenuFallback)));
  if (menu.exec(event->globalPos()) == about) OnSysCommand(app::kIdmAboutBox);
}

void MixDialog::keyPressEvent(QKeyEvent* event) {
  // Enter ends the dialog like its OK command; Escape (the base) like Cancel. Inside the open
  // list both keys go to the list's popup and never reach here.
  const bool plain = event->modifiers() == Qt::NoModifier ||
                     (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void MixDialog::dragEnterEvent(QDragEnterEvent* event) {
  if (running_ || !AcceptAsCopy(event)) event->ignore();
}

void MixDialog::dragMoveEvent(QDragMoveEvent* event) {
  if (running_ || !AcceptAsCopy(event)) event->ignore();
}

void MixDialog::dropEvent(QDropEvent* event) {
  if (running_ || !AcceptAsCopy(event)) {
    event->ignore();
    return;
  }
  // The run starts once the drag has finished and the drop source has its answer.
  QMetaObject::invokeMethod(
      this,
      [this, drop = app::DropHandleFromUrls(event->mimeData()->urls())] { OnDropFiles(drop); },
      Qt::QueuedConnection);
}

void MixDialog::closeEvent(QCloseEvent* event) {
  if (running_) {
    // Closing in the middle of a run (only its message box can be up) waits for its end.
    closePending_ = true;
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void MixDialog::done(int result) {
  if (running_) {
    closePending_ = true;
    return;
  }
  QDialog::done(result);
  OnDestroy();
}
