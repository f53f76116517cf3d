// Tells the desktop where a mix went: a notification through the freedesktop notification
// service on a D-Bus session bus, with an action that shows the file in its folder. Where no
// such service answers (or there is no bus), nothing happens at all.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace app {

// Shows file in its folder: the file manager's ShowItems (org.freedesktop.FileManager1, which
// also selects it) where one answers on bus, else openFolder with the folder (by default the
// desktop's handler for folders, xdg-open). Does not wait for the answer.
void ShowInFileManager(const QDBusConnection& bus, const QString& file,
                       std::function<void(const QString& folder)> openFolder = {});

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  using FileShower = std::function<void(const QString& file)>;

  explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);

  // "Mixed N photos into NAME", NAME being the file name of path.
  void NotifyMixed(int count, const QString& path);

  // What the action does with the mixed file; by default ShowInFileManager on the same bus.
  void SetFileShower(FileShower shower) { shower_ = std::move(shower); }

  // No call to the service is waiting for its answer.
  bool Idle() const { return pending_ == 0; }

 private slots:
  void OnActionInvoked(uint id, const QString& key);
  void OnClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  bool subscribed_ = false;
  int pending_ = 0;
  std::map<uint, QString> files_;  // shown notification -> the file its action shows
  FileShower shower_;
};

}  // namespace app
