/*
 * Sends a desktop notification for a finished mix and reacts to clicks on it. NotifyMixed
 * subscribes to the service's signals, sends the call without blocking, and files the path under
 * the id that comes back. OnActionInvoked looks that id up to show the file, and OnClosed drops
 * the entry. Callbacks arrive through the event loop, so it must be running for replies and clicks
 * to have any effect.
 */
#include "app/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "app/app_strings.h"

namespace app {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kOpenFolderKey = "open-folder";
constexpr const char* kOpenFolderLabel = "Open folder";

}  // namespace

void ShowInFileManager(const QDBusConnection& bus, const QString& file,
                       std::function<void(const QString& folder)> openFolder) {
  const QString folder = QFileInfo(file).absolutePath();
  if (!openFolder) {
    openFolder = [](const QString& where) {
      QDesktopServices::openUrl(QUrl::fromLocalFile(where));
    };
  }
  if (!bus.isConnected()) {
    openFolder(folder);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes URIs, not paths, so "a b.png" goes out as "a%20b.png"; the last argument is
  // the startup id.
  call << QStringList{QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath())
                          .toString(QUrl::FullyEncoded)}
       << QString();
  // Has no parent, so the handler must delete it; folder and openFolder are captured by copy
  // because this function has returned by then.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [folder, openFolder](QDBusPendingCallWatcher* finished) {
                     // No file manager on the bus (or it refused): the folder alone, then.
                     if (finished->isError()) openFolder(folder);
                     finished->deleteLater();
                   });
}

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent),
      bus_(bus),
      shower_([this](const QString& file) { ShowInFileManager(bus_, file); }) {}

void DesktopNotifier::NotifyMixed(int count, const QString& path) {
  if (!bus_.isConnected()) return;
  // Subscribes once, before the first Notify, so an early click is not missed and a later mix does
  // not connect the slots twice.
  if (!subscribed_) {
    subscribed_ = true;
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(OnActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(OnClosed(uint, uint)));
  }
  const QFileInfo file(path);
  const QString folder = file.absolutePath();
  const QString shown = file.absoluteFilePath();
  // The name goes in last, so a "%1" inside it stays as it is.
  const QString summary = QStringLiteral("Mixed %1 photos into %2").arg(count).arg(file.fileName());
  // The body may be read as markup: a folder's name is text.
  const QString body = QDir::toNativeSeparators(folder).toHtmlEscaped();
  // "default" is what a click on the notification itself does.
  const QStringList actions = {QStringLiteral("default"), QString::fromUtf8(kOpenFolderLabel),
                               QString::fromUtf8(kOpenFolderKey),
                               QString::fromUtf8(kOpenFolderLabel)};
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quillmere"));

  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // The exact integer types form the D-Bus signature. Id 0 asks for a new notification instead of
  // replacing one; -1 leaves the timeout to the service.
  call << QString::fromUtf8(kAppName) << uint{0} << QStringLiteral("quillmere") << summary << body
       << actions << hints << int{-1};
  // Raised before the call and lowered on success and error alike, so Idle() turns true once every
  // answer is in.
  ++pending_;
  // Owned by this object, so destroying the notifier also drops calls still waiting.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, shown](QDBusPendingCallWatcher* finished) {
            --pending_;
            const QDBusPendingReply<uint> reply = *finished;
            // An error means no service took it: nothing to tell anyone.
            if (!reply.isError()) files_[reply.value()] = shown;
            finished->deleteLater();
          });
}

void DesktopNotifier::OnActionInvoked(uint id, const QString& key) {
  // The signals are broadcast, so ids of other programs arrive here too. The entry stays after a
  // click; only OnClosed removes it.
  auto it = files_.find(id);
  if (it == files_.end()) return;  // someone else's notification
  if (key == QLatin1String(kOpenFolderKey) || key == QLatin1String("default")) {
    if (shower_) shower_(it->second);
  }
}

void DesktopNotifier::OnClosed(uint id, uint reason) {
  (void)reason;
  files_.erase(id);
}

}  // namespace app
