// Tells the desktop where a mix went: a notification through the freedesktop notification
// service on a D-Bus session bus, with an action that opens the folder of the file. Where no
// such service answers (or there is no bus), nothing happens at all.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace app {

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  using FolderOpener = std::function<void(const QString& folder)>;

  explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);

  // "Mixed N photos into NAME", NAME being the file name of path.
  void NotifyMixed(int count, const QString& path);

  // What the action does with the folder; by default the desktop opens it.
  void SetFolderOpener(FolderOpener opener) { opener_ = std::move(opener); }

  // No call to the service is waiting for its answer.
  bool Idle() const { return pending_ == 0; }

 private slots:
  void OnActionInvoked(uint id, const QString& key);
  void OnClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  bool subscribed_ = false;
  int pending_ = 0;
  std::map<uint, QString> folders_;  // shown notification -> folder its action opens
  FolderOpener opener_;
};

}  // namespace app
