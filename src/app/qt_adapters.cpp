#include "app/qt_adapters.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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
  result.setRects(rects.data(), static_cast<int>(rects.size()));
  return result;
}

QImage ImageOverBitmap(platform::Bitmap& bitmap) {
  if (bitmap.BitsPerPixel() != 32 || !bitmap.IsTopDown() || !bitmap.Bits()) return {};
  return QImage(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.RowBytes(),
                QImage::Format_RGB32);
}

void MakeOpaque(platform::Bitmap& bitmap) {
  if (bitmap.BitsPerPixel() != 32 || !bitmap.Bits()) return;
  for (int y = 0; y < bitmap.Height(); ++y) {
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
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QIcon icon;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ico");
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
  icon.addPixmap(QPixmap::fromImage(image.copy()));
  return icon;
}

void CentreOver(QWidget* widget, const QWidget* over) {
  if (!widget || !over) return;
  const QWidget* window = over->window();
  QPoint place = window->geometry().center() - QPoint(widget->width() / 2, widget->height() / 2);
  if (const QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    place.setX(std::clamp(place.x(), area.left(),
                          std::max(area.left(), area.right() + 1 - widget->width())));
    place.setY(std::clamp(place.y(), area.top(),
                          std::max(area.top(), area.bottom() + 1 - widget->height())));
  }
  // The inside, not the frame (whose size is not known before the window manager adds it).
  widget->setGeometry(QRect(place, widget->size()));
}

namespace {

MessageBoxFunction& CurrentMessageBox() {
  static MessageBoxFunction function;
  return function;
}

// A message box that places itself over its parent once it knows its own size, which it works
// out only as it is shown (and before the window is mapped, so it does not jump).
class WarningBox : public QMessageBox {
 public:
  WarningBox(QWidget* parent, const QString& text)
      : QMessageBox(QMessageBox::Warning, QString::fromUtf8(kAppName), text, QMessageBox::Ok,
                    parent) {}

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    if (!event->spontaneous() && parentWidget()) CentreOver(this, parentWidget());
  }
};

}  // namespace

MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction function) {
  return std::exchange(CurrentMessageBox(), std::move(function));
}

void ShowWarning(QWidget* parent, const QString& text, const QString& details) {
  if (const MessageBoxFunction& function = CurrentMessageBox()) {
    function(parent, text, details);
    return;
  }
  WarningBox box(parent, text);
  if (!details.isEmpty()) box.setDetailedText(details);
  box.exec();
}

}  // namespace app
