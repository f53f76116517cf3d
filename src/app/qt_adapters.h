// The small pieces between the platform layer and Qt: drops, regions, pixels, resources and
// message boxes.
#pragma once

#include <QIcon>
#include <QImage>
#include <QList>
#include <QRegion>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "platform/bitmap.h"
#include "platform/region.h"
#include "platform/window.h"

class QMessageBox;
class QWidget;

namespace app {

// The drop handle of a list of URLs, in the same order: a local file becomes its path in the
// file system's encoding, anything else an empty item.
platform::DropHandle DropHandleFromUrls(const QList<QUrl>& urls);

QRegion ToQRegion(const platform::Region& region);

// A view (no copy) of a 32-bit top-down bitmap as an opaque image. Null for any other format.
// Qt needs byte 3 at 0xFF in such an image, and drawing through the platform leaves it at 0:
// call MakeOpaque before showing it.
QImage ImageOverBitmap(platform::Bitmap& bitmap);
// Sets byte 3 of every pixel of a 32-bit bitmap to 0xFF; other depths are left alone.
void MakeOpaque(platform::Bitmap& bitmap);

// LoadString: the text of string resource id, or fallback when there is none.
QString LoadStringResource(int id, const QString& fallback);
// LoadIcon: every image of icon resource id; a null icon when there is none.
QIcon LoadIconResource(int id);

// Moves a top-level widget so that its centre lies on the centre of over's window, kept on that
// window's screen. For a box about to be shown: Qt's own placement of a dialog guesses the size
// of a frame that a frameless panel does not have and puts the box well above the centre.
void CentreOver(QWidget* widget, const QWidget* over);

// Sends what the window system has been asked to draw so far to the display now. Qt's X11
// platform keeps its requests in a buffer until the event loop runs, which a run on this thread
// keeps from happening: without this a repaint reaches the screen only after the run.
void FlushDisplay();

// The lines a box shows of a list of reasons (one a line): the first five, then "and N more"
// for the others.
QString FirstReasons(const QString& reasons);

// The warning box of the window: modal, titled with the application's name, the warning icon,
// one OK button, centred over parent. Details, when there are any, show under the text (their first
// lines, FirstReasons) and whole behind its details button, in a box wide enough for the longest
// line (within the screen), none of them wrapped.
std::unique_ptr<QMessageBox> MakeWarningBox(QWidget* parent, const QString& text,
                                            const QString& details);

// Shows MakeWarningBox's box and waits for it to close. Tests replace it to see the texts
// without a box; a null function restores the real box.
using MessageBoxFunction =
    std::function<void(QWidget* parent, const QString& text, const QString& details)>;
MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction function);
void ShowWarning(QWidget* parent, const QString& text, const QString& details = {});

}  // namespace app
