// Desktop notifications against a small fake notification service on a private session bus
// (a dbus-daemon started for the test), and against a bus where no such service runs.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVariantMap>
#include <memory>
#include <vector>

#include "app/desktop_notifier.h"
#include "app/mix_dialog.h"
#include "app/qt_adapters.h"

namespace {

// A dbus-daemon of its own for one test, and a connection to it under a name of its own.
class PrivateBus {
 public:
  // Does not report failure itself: with no program, no folder or no start, address_ stays empty,
  // and Running() and SetUp turn that into a skip.
  PrivateBus() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty() || !socketFolder_.isValid()) return;
    // The bus's socket goes in a folder of the test's own, so nothing is left in /tmp.
    daemon_.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address"),
                            QStringLiteral("--address=unix:dir=") + socketFolder_.path()});
    if (!daemon_.waitForStarted(10000)) return;
    // The daemon prints its address as one line. The loop ends once that whole line has arrived,
    // or when nothing more comes within 10 seconds or the process ends.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    // Qt keeps connections in a table by name for the whole process. Without this, the next test's
    // Connect("quillmere") would get back the old connection, to a bus that is gone.
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.terminate();
    if (!daemon_.waitForFinished(10000)) {
      daemon_.kill();
      daemon_.waitForFinished(10000);
    }
  }

  bool Running() const { return !address_.isEmpty(); }

  // The name is Qt's local label for the connection, not a name on the bus. Two calls within one
  // test need different names, or both get the same connection.
  QDBusConnection Connect(const QString& name) {
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  // Declared before daemon_ and so destroyed after it: the folder outlives the process that has
  // its socket there.
  QTemporaryDir socketFolder_;
  QProcess daemon_;
  QString address_;
  std::vector<QString> names_;
};

// The notification service's Notify, answered with ids from 7 on; everything else is refused.
class FakeNotifications : public QDBusVirtualObject {
 public:
  struct Notification {
    QString appName, icon, summary, body;
    QStringList actions;
    QVariantMap hints;
  };

  // Returning true tells Qt that the message was dealt with, so each path must send its own reply;
  // a refused caller gets an error at once instead of waiting for a timeout.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("Notify") || message.arguments().size() != 8) {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
      return true;
    }
    const QList<QVariant> a = message.arguments();
    // a[1], the id to replace, and a[7], the timeout, are not recorded. The hints arrive still
    // marshalled, so qdbus_cast has to unpack them.
    shown.push_back({a[0].toString(), a[2].toString(), a[3].toString(), a[4].toString(),
                     a[5].toStringList(), qdbus_cast<QVariantMap>(a[6])});
    // Counted after the push_back, so the first notification gets 6 + 1 = 7 and the next 8. The
    // cast matters: size() alone would go out as a 64-bit number, not the 32-bit id.
    connection.send(message.createReply(QVariant::fromValue(uint(6 + shown.size()))));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }

  // What the service sends when the user picks an action of notification id.
  static void Invoke(const QDBusConnection& connection, uint id, const QString& key) {
    // The signal names no destination, so the bus passes it to whoever subscribed. Its sender is
    // the given connection, which should be the one that owns the service name.
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << key;
    connection.send(signal);
  }

  // In order of arrival: the entry at index i was answered with id 7 + i.
  std::vector<Notification> shown;
};

// The file manager's ShowItems; records the URIs it was asked to show.
class FakeFileManager : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("ShowItems") || message.arguments().size() != 2) {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
      return true;
    }
    shown.push_back(message.arguments()[0].toStringList());
    // An empty reply is the success that the caller sees; the second argument, a startup id, is
    // ignored.
    connection.send(message.createReply());
    return true;
  }
  QString introspect(const QString&) const override { return {}; }

  std::vector<QStringList> shown;
};

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp also keeps the test body from running, so the bodies
    // can use client_ without checking it.
    if (!bus_.Running()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    client_ = std::make_unique<QDBusConnection>(bus_.Connect(QStringLiteral("quillmere")));
    ASSERT_TRUE(client_->isConnected());
  }

  // Puts the fake service on the bus.
  void StartService() {
    service_ = std::make_unique<QDBusConnection>(bus_.Connect(QStringLiteral("notifications")));
    // The object is registered before the name is claimed, so the name is not on the bus without
    // something behind it to answer.
    ASSERT_TRUE(
        service_->registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &fake_));
    ASSERT_TRUE(service_->registerService(QStringLiteral("org.freedesktop.Notifications")));
  }

  std::unique_ptr<app::DesktopNotifier> MakeNotifier() {
    auto notifier = std::make_unique<app::DesktopNotifier>(*client_);
    // Records the file instead of opening a real file manager. The lambda holds this, so the
    // notifier must not outlive the fixture.
    notifier->SetFileShower([this](const QString& file) { opened_.push_back(file); });
    return notifier;
  }

  // Declared first, so it is destroyed last, after the connection handles and the fake.
  PrivateBus bus_;
  std::unique_ptr<QDBusConnection> client_;
  std::unique_ptr<QDBusConnection> service_;
  FakeNotifications fake_;
  std::vector<QString> opened_;
};

TEST_F(NotificationTest, TellsWhereTheMixWentAndItsActionShowsTheFile) {
  StartService();
  auto notifier = MakeNotifier();
  notifier->NotifyMixed(3, QStringLiteral("/photos/a&b/a-b-c-Mix.bmp"));
  // The fake answers from this thread's event loop, which the macro keeps running while it waits.
  QTRY_VERIFY_WITH_TIMEOUT(notifier->Idle(), 10000);
  ASSERT_EQ(fake_.shown.size(), 1u);
  const FakeNotifications::Notification& shown = fake_.shown[0];
  EXPECT_EQ(shown.appName, QStringLiteral("Quillmere"));
  EXPECT_EQ(shown.icon, QStringLiteral("quillmere"));
  EXPECT_EQ(shown.summary, QStringLiteral("Mixed 3 photos into a-b-c-Mix.bmp"));
  EXPECT_EQ(shown.body, QStringLiteral("/photos/a&amp;b"));  // a file name is not markup
  EXPECT_TRUE(shown.actions.contains(QStringLiteral("open-folder")));
  EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
            QStringLiteral("quillmere"));

  // Sent first because one connection's messages keep their order: if id 99 were accepted, opened_
  // would go on to two entries.
  FakeNotifications::Invoke(*service_, 99, QStringLiteral("open-folder"));  // not ours
  FakeNotifications::Invoke(*service_, 7, QStringLiteral("open-folder"));
  QTRY_COMPARE_WITH_TIMEOUT(opened_.size(), size_t{1}, 10000);
  EXPECT_EQ(opened_[0], QStringLiteral("/photos/a&b/a-b-c-Mix.bmp"));
}

TEST_F(NotificationTest, NothingHappensWhereNoServiceRuns) {
  auto notifier = MakeNotifier();
  notifier->NotifyMixed(2, QStringLiteral("/photos/a-b-Mix.bmp"));
  // The call fails here, and that too has to end the pending state, or this wait times out.
  QTRY_VERIFY_WITH_TIMEOUT(notifier->Idle(), 10000);
  EXPECT_TRUE(opened_.empty());

  // Nor without any bus at all.
  app::DesktopNotifier unconnected{QDBusConnection(QStringLiteral("no such bus"))};
  unconnected.NotifyMixed(2, QStringLiteral("/photos/a-b-Mix.bmp"));
  // Checked without running the event loop: with no bus, nothing may be left pending on return.
  EXPECT_TRUE(unconnected.Idle());
}

// The window tells the desktop about a mix that was written, and only about that.
TEST_F(NotificationTest, WindowNotifiesOnlyAfterAWrittenMix) {
  StartService();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  for (const char* name : {"a.png", "b.png"}) {
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(qRgb(10, 20, 30));
    ASSERT_TRUE(image.save(folder.filePath(QString::fromUtf8(name)), "PNG"));
  }
  QFile text(folder.filePath(QStringLiteral("notes.txt")));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a picture\n");
  text.close();
  std::vector<QString> messages;
  // The lambda refers to the local messages, so the previous function is put back at the end of
  // the test.
  const app::MessageBoxFunction previous = app::SetMessageBoxFunction(
      [&](QWidget*, const QString& message, const QString&) { messages.push_back(message); });

  MixDialog dialog;
  auto notifier = MakeNotifier();
  // Taken before the move, since notifier is null afterwards; it is used only while the dialog
  // lives.
  app::DesktopNotifier* watched = notifier.get();
  dialog.SetNotifier(std::move(notifier));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto drop = [&](const QStringList& names) {
    QList<QUrl> urls;
    for (const QString& name : names) urls.push_back(QUrl::fromLocalFile(folder.filePath(name)));
    dialog.OnDropFiles(app::DropHandleFromUrls(urls));
    QTRY_VERIFY_WITH_TIMEOUT(watched->Idle(), 10000);
  };

  drop({QStringLiteral("a.png"), QStringLiteral("notes.txt")});
  EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("Failed !")});
  drop({QStringLiteral("a.png")});
  // Covers both drops above: one with a file that is no picture, and one with too few files to
  // mix.
  EXPECT_TRUE(fake_.shown.empty());

  messages.clear();
  drop({QStringLiteral("a.png"), QStringLiteral("b.png"), QStringLiteral("a.png")});
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(fake_.shown.size(), 1u);
  // A file dropped twice counts twice: a.png, b.png, a.png make 3 photos and the name a-b-a.
  EXPECT_EQ(fake_.shown[0].summary, QStringLiteral("Mixed 3 photos into a-b-a-Mix.bmp"));
  EXPECT_EQ(fake_.shown[0].body, QDir::toNativeSeparators(folder.path()).toHtmlEscaped());
  app::SetMessageBoxFunction(previous);
}

}  // namespace

// "Open folder" asks the file manager to show (and select) the file; with no file manager on
// the bus, or no bus, the folder goes to the desktop's handler instead.
TEST_F(NotificationTest, ShowsTheFileThroughTheFileManagerElseOpensTheFolder) {
  std::vector<QString> folders;
  auto fallback = [&folders](const QString& folder) { folders.push_back(folder); };

  // Nobody owns the file manager's name yet, so the fallback runs, and it gets the folder without
  // the file name.
  app::ShowInFileManager(*client_, QStringLiteral("/photos/a b/a-b-Mix.bmp"), fallback);
  QTRY_COMPARE_WITH_TIMEOUT(folders.size(), size_t{1}, 10000);
  EXPECT_EQ(folders[0], QStringLiteral("/photos/a b"));

  FakeFileManager manager;
  auto managerBus = std::make_unique<QDBusConnection>(bus_.Connect(QStringLiteral("files")));
  ASSERT_TRUE(
      managerBus->registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager));
  ASSERT_TRUE(managerBus->registerService(QStringLiteral("org.freedesktop.FileManager1")));
  app::ShowInFileManager(*client_, QStringLiteral("/photos/a b/a-b-Mix.bmp"), fallback);
  QTRY_COMPARE_WITH_TIMEOUT(manager.shown.size(), size_t{1}, 10000);
  // The URI names the file itself, not its folder, with the space encoded as %20.
  EXPECT_EQ(manager.shown[0], QStringList{QStringLiteral("file:///photos/a%20b/a-b-Mix.bmp")});
  // A wrong fallback could come after the reply, so events run a little longer before the count is
  // checked; the 1 is from the first call.
  QTest::qWait(50);
  EXPECT_EQ(folders.size(), 1u);  // no fallback once the file manager answered

  app::ShowInFileManager(QDBusConnection(QStringLiteral("no such bus")),
                         QStringLiteral("/photos/c.bmp"), fallback);
  // No waiting here: without a bus the fallback has to run before ShowInFileManager returns.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1], QStringLiteral("/photos"));
}
