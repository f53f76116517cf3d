/*
 * Carries data between the platform layer and Qt, and does a few window jobs on the way. Dropped
 * URLs, regions and resource bytes are converted into new objects, while ImageOverBitmap hands out
 * a view of memory that stays with the bitmap. CentreOver places a widget, FlushDisplay pushes
 * queued X11 requests out, and ShowWarning either calls the function set through
 * SetMessageBoxFunction or runs a box from MakeWarningBox. That function is the state kept between
 * calls.
 */
#include "app/qt_adapters.h"

#include <QtGui/qguiapplication_platform.h>
#include <QBuffer>
#include <QFile>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>
#include <QSpacerItem>
#include <QStringList>
#include <QTextEdit>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "app/app_strings.h"
#include "platform/codecs.h"
#include "platform/resources.h"

namespace app {

platform::DropHandle DropHandleFromUrls(const QList<QUrl>& urls) {
  std::vector<std::string> items;
  items.reserve(urls.size());
  for (const QUrl& url : urls) {
    if (url.isLocalFile()) {
      items.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    } else {
      items.emplace_back();
    }
  }
  return platform::DropHandle(std::move(items));
}

QRegion ToQRegion(const platform::Region& region) {
  std::vector<QRect> rects;
  rects.reserve(region.Rects().size());
  for (const platform::Rect& r : region.Rects()) {
    if (!r.IsEmpty()) rects.emplace_back(r.left, r.top, r.Width(), r.Height());
  }
  QRegion result;
  // setRects takes the list as it stands and does not unite the rectangles, so Qt's conditions
  // fall on region.Rects(): no overlaps, sorted by top and then left, equal heights within a band.
  result.setRects(rects.data(), static_cast<int>(rects.size()));
  return result;
}

QImage ImageOverBitmap(platform::Bitmap& bitmap) {
  if (bitmap.BitsPerPixel() != 32 || !bitmap.IsTopDown() || !bitmap.Bits()) return {};
  // The image borrows the pixels: bitmap must outlive it and its shallow copies, and painting on
  // the image writes into the bitmap.
  return QImage(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.RowBytes(),
                QImage::Format_RGB32);
}

void MakeOpaque(platform::Bitmap& bitmap) {
  if (bitmap.BitsPerPixel() != 32 || !bitmap.Bits()) return;
  for (int y = 0; y < bitmap.Height(); ++y) {
    // The row offset is computed at pointer width, so a large bitmap does not overflow an int. The
    // OR below leaves the colour alone: 0x00112233 becomes 0xFF112233.
    auto* row = reinterpret_cast<uint32_t*>(bitmap.Bits() + ptrdiff_t{y} * bitmap.RowBytes());
    for (int x = 0; x < bitmap.Width(); ++x) row[x] |= 0xFF000000u;
  }
}

QString LoadStringResource(int id, const QString& fallback) {
  const auto bytes = platform::FindResource(id);
  if (bytes.empty()) return fallback;
  QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<qsizetype>(bytes.size()));
  while (text.endsWith(u'\n') || text.endsWith(u'\r')) text.chop(1);
  return text.isEmpty() ? fallback : text;
}

QIcon LoadIconResource(int id) {
  const auto bytes = platform::FindResource(id);
  if (bytes.empty()) return {};
  // No copy is made here, so bytes must stay valid until the reader is done. The pixmaps hold
  // decoded pixels of their own.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QIcon icon;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ico");
  // An icon file can hold several sizes, so one is read before each jump, and one that fails to
  // decode is skipped. Without the plugin the read gives a null image and the jump fails, which
  // leaves icon null.
  do {
    const QImage image = reader.read();
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  } while (reader.jumpToNextImage());
  if (!icon.isNull()) return icon;

  // Without Qt's ICO plugin, the platform's own reader gives one of the images.
  const auto decoded = platform::DecodeImageMemory(bytes.data(), bytes.size());
  if (!decoded) return {};
  const QImage image(reinterpret_cast<const uchar*>(decoded->Pixels()), decoded->Width(),
                     decoded->Height(), decoded->Width() * 4, QImage::Format_ARGB32_Premultiplied);
  // image merely wraps decoded's memory, which goes at return; copy() gives the pixmap pixels that
  // outlast it.
  icon.addPixmap(QPixmap::fromImage(image.copy()));
  return icon;
}

void CentreOver(QWidget* widget, const QWidget* over) {
  if (!widget || !over) return;
  const QWidget* window = over->window();
  QPoint place = window->geometry().center() - QPoint(widget->width() / 2, widget->height() / 2);
  if (const QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    // Qt's right() is left + width - 1, hence the + 1: on an area from 0 to 1919 a box 400 wide
    // gets an x of at most 1520. The inner max keeps clamp's upper bound from falling below its
    // lower one, so a box wider than the area starts at its left edge.
    place.setX(std::clamp(place.x(), area.left(),
                          std::max(area.left(), area.right() + 1 - widget->width())));
    place.setY(std::clamp(place.y(), area.top(),
                          std::max(area.top(), area.bottom() + 1 - widget->height())));
  }
  // The inside, not the frame (whose size is not known before the window manager adds it).
  widget->setGeometry(QRect(place, widget->size()));
}

void FlushDisplay() {
  // Null without an application or with a plain QCoreApplication; nativeInterface is null in turn
  // when Qt does not run on X11.
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!application) return;
  if (auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>()) {
    if (xcb_connection_t* connection = x11->connection()) xcb_flush(connection);
  }
}

namespace {

MessageBoxFunction& CurrentMessageBox() {
  static MessageBoxFunction function;
  return function;
}

constexpr int kReasonsShown = 5;

// A message box that places itself over its parent once it knows its own size, which it works
// out only as it is shown (and before the window is mapped, so it does not jump).
class WarningBox : public QMessageBox {
 public:
  WarningBox(QWidget* parent, const QString& text)
      : QMessageBox(QMessageBox::Warning, QString::fromUtf8(kAppName), text, QMessageBox::Ok,
                    parent) {}

  // Keeps the column of the texts at least this wide: the box sizes itself from its layout's
  // least width as it is shown (and wraps what does not fit in it).
  void KeepTextsWide(int width) {
    auto* grid = qobject_cast<QGridLayout*>(layout());
    // Qt itself names the label so, and creates it in setInformativeText, which must therefore
    // come before this call. Without the label or the grid the width is left alone.
    auto* informative = findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (!grid || !informative) return;
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(informative), &row, &column, &rows, &columns);
    // A spacer of no height in a new last row widens the column without adding anything visible;
    // the grid takes ownership of it.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), column, 1, columns);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    // Spontaneous show events come from the window system, as when a minimised box returns;
    // centring again then would undo a move by the user.
    if (!event->spontaneous() && parentWidget()) CentreOver(this, parentWidget());
  }
};

}  // namespace

QString FirstReasons(const QString& reasons) {
  const QStringList lines = reasons.split(u'\n', Qt::SkipEmptyParts);
  if (lines.size() <= kReasonsShown) return lines.join(u'\n');
  // Eight reasons give five lines and "and 3 more"; blank lines were dropped before the count.
  return lines.mid(0, kReasonsShown).join(u'\n') +
         QStringLiteral("\nand %1 more").arg(lines.size() - kReasonsShown);
}

std::unique_ptr<QMessageBox> MakeWarningBox(QWidget* parent, const QString& text,
                                            const QString& details) {
  auto box = std::make_unique<WarningBox>(parent, text);
  if (details.isEmpty()) return box;
  // File names are text, never markup.
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(FirstReasons(details));
  box->setDetailedText(details);
  // The label and the details pane exist only once the setters above have run, so both lookups
  // must follow them.
  if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    informative->setTextFormat(Qt::PlainText);
  }
  int widest = 0;
  const QFontMetrics metrics(box->font());
  for (const QString& line : details.split(u'\n')) {
    widest = std::max(widest, metrics.horizontalAdvance(line));
  }
  if (auto* pane = box->findChild<QTextEdit*>()) {
    pane->setLineWrapMode(QTextEdit::NoWrap);  // a line too long for the screen scrolls
  }
  // The details pane spans the icon's column too, so it has room for the same lines.
  box->KeepTextsWide(widest + metrics.averageCharWidth());
  return box;
}

MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction function) {
  return std::exchange(CurrentMessageBox(), std::move(function));
}

void ShowWarning(QWidget* parent, const QString& text, const QString& details) {
  if (const MessageBoxFunction& function = CurrentMessageBox()) {
    function(parent, text, details);
    return;
  }
  MakeWarningBox(parent, text, details)->exec();
}

}  // namespace app
