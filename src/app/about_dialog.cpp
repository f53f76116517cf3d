/*
 * Builds a fixed-size box with an icon, three lines of text and an OK button, laid out from a
 * template in dialog units. The constructor first measures the dialog's font to get the base
 * units, then MapDialogRect turns each template rectangle into pixels with them. Labels may
 * outgrow their rectangles when the font needs more room.
 */
#include "app/about_dialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "app/app_strings.h"
#include "app/qt_adapters.h"

namespace {

QLabel* AddText(QWidget* parent, const QString& text, const QRect& place) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps characters such as < or & in a folder name from being read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  // As wide as the template says, or as the text needs in this font, within the box.
  const int width =
      std::min(std::max(place.width(), label->sizeHint().width()), parent->width() - place.x());
  label->setGeometry(place.x(), place.y(), width,
                     std::max(place.height(), label->sizeHint().height()));
  return label;
}

}  // namespace

// For /opt/q/bin this gives /opt/q/share/doc/quillmere if that folder exists; otherwise the label
// shows a command to type instead of a path.
QString AboutDocumentsPlace(const QString& binDir) {
  const QFileInfo docs(QDir(binDir).filePath(QStringLiteral("../share/doc/quillmere")));
  if (docs.isDir()) return QDir::cleanPath(docs.absoluteFilePath());
  return QStringLiteral("quillmere --help");
}

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QString::fromUtf8(app::kAboutCaption));
  const QIcon icon = app::LoadIconResource(app::kIdrMainFrame);
  setWindowIcon(icon);

  const QFontMetrics metrics(font());
  const int alphabet = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Dividing the 52 letters' width by 26 gives twice the average, which is then halved with
  // rounding: 390 pixels give 15, then 8. Both base units must be set before the first
  // MapDialogRect call.
  baseX_ = std::max(1, (alphabet / 26 + 1) / 2);
  baseY_ = std::max(1, metrics.height());
  // Has to come before the AddText calls, which limit each label by the dialog's current width.
  setFixedSize(MapDialogRect(0, 0, 235, 55).size());

  // Template order: icon, version, copyright, OK, web address.
  auto* iconLabel = new QLabel(this);
  const QRect iconPlace = MapDialogRect(11, 17, 20, 20);
  iconLabel->setPixmap(icon.pixmap(32, 32));  // an icon control shows the icon at its own size
  iconLabel->setGeometry(iconPlace.x(), iconPlace.y(), 32, 32);

  AddText(this, QString::fromUtf8(app::kAboutVersion), MapDialogRect(40, 10, 119, 8));
  AddText(this, QString::fromUtf8(app::kAboutCopyright), MapDialogRect(40, 25, 113, 8));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(MapDialogRect(178, 7, 50, 14));
  ok->setDefault(true);
  ok->setFocus(Qt::OtherFocusReason);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  AddText(this, AboutDocumentsPlace(QCoreApplication::applicationDirPath()),
          MapDialogRect(40, 40, 63, 8));

  // Over the window that opens it, as a modal box belongs.
  if (parent) app::CentreOver(this, parent);
}

// A horizontal unit is a quarter of baseX_, a vertical one an eighth of baseY_; the added 2 and 4
// round to the nearest pixel. With bases 8 and 16, 235 x 55 units become 470 x 110 pixels.
QRect AboutDialog::MapDialogRect(int x, int y, int width, int height) const {
  auto across = [this](int units) { return (units * baseX_ + 2) / 4; };
  auto down = [this](int units) { return (units * baseY_ + 4) / 8; };
  return QRect(across(x), down(y), across(width), down(height));
}
