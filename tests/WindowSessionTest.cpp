// The Qt window front end with the real session engine behind it: dropped files, the kept
// address history, message boxes and desktop notifications.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "protocol/FastLane.h"
#include "tests/EngineFixture.h"
#include "tests/QtApp.h"
#include "tests/TempFolder.h"
#include "ui/MainWindow.h"
#include "ui/QtView.h"

namespace {

// A session bus of the test's own, made before Qt first looks for one: what the program
// tells the desktop goes there, never to the desktop of whoever runs the tests.
class PrivateSessionBus : public ::testing::Environment {
  public:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("kv-bus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        const std::string address = "unix:path=" + (m_dir / "bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        m_daemon = std::make_unique<kvtest::Process>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + address},
            m_dir, m_dir / "dbus.log");
        if (m_daemon->Started() &&
            kvtest::WaitUntil([&] { return std::filesystem::exists(m_dir / "bus"); },
                              std::chrono::seconds(5)))
            m_address = QString::fromStdString(address);
    }
    void TearDown() override {
        m_daemon.reset();  // killed
        std::filesystem::remove_all(m_dir);
    }
    const std::optional<QString>& Address() const { return m_address; }

  private:
    std::filesystem::path m_dir;
    std::unique_ptr<kvtest::Process> m_daemon;
    std::optional<QString> m_address;
};

auto* const g_bus =
    static_cast<PrivateSessionBus*>(::testing::AddGlobalTestEnvironment(new PrivateSessionBus));
const auto* const g_qt =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<QApplication>);

// The window, its view and the engine, wired as the program wires them, with the settings
// file in a directory of the test's own.
class WindowSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kv-window-" + std::to_string(::getpid()) + "-" + TestNameForPath());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        kv::g_strWorkDir = dir.string();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((dir / "config").string()));
    }
    void TearDown() override {
        Stop();
        std::filesystem::remove_all(dir);
    }

    void Start(kv::CommandLine cmd = {}) {
        cmd.nPort = kv::LocalPort(kv::OpenUdp(0).Get());
        kv::WindowCommands commands;
        commands.sendFile = [this] { dlg->OnSendFile(); };
        window = std::make_unique<kv::MainWindow>(commands);
        view = std::make_unique<kv::QtView>(*window);
        dlg = std::make_unique<kv::CTransferDlg>(*view, kv::CTransferDlg::Settings{cmd, {}});
        ASSERT_TRUE(dlg->OnInitDialog());
        view->ShowWindow();
        Pump(30);
    }
    void Stop() {
        if (dlg) dlg->DestroyWindow();
        dlg.reset();
        view.reset();
        window.reset();
    }

    QComboBox* AddressBox() { return qobject_cast<QComboBox*>(window->Control(IDC_ADDRESS)); }
    void TypeAddress(const std::string& address) {
        AddressBox()->setEditText(QString::fromStdString(address));
    }
    std::string PeerAddress() const { return "127.0.0.1:" + std::to_string(peer.port); }

    // Drags the URLs onto the window and, unless the window refused them, drops them there;
    // true when the window took the drag.
    bool Drop(const QList<QUrl>& urls, bool dropAnyway = false) {
        QMimeData mime;
        mime.setUrls(urls);
        const QPoint at = window->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        if (enter.isAccepted() || dropAnyway) {
            QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(window.get(), &drop);
        }
        Pump(30);
        return enter.isAccepted();
    }

    static QUrl Url(const std::string& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path));
    }
    std::string WriteFile(const std::string& name, size_t size) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path.string();
    }

    // The peer acknowledges a message the engine sent it.
    void AckFromPeer(std::span<const uint8_t> msg) {
        ASSERT_FALSE(msg.empty());
        uint8_t ack[kv::ACK_SIZE];
        kv::BuildAck(ack, 0x1234, SeqOf(msg));
        peer.Send(ack, dlg->LocalPort());
        Pump(30);
    }

    std::vector<std::string> Kept() {
        std::vector<std::string> kept;
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "kestrovan", "kestrovan");
        for (const QString& a : settings.value("history/addresses").toStringList())
            kept.push_back(a.toStdString());
        return kept;
    }
    void Keep(const std::vector<std::string>& addresses) {
        QStringList list;
        for (const std::string& a : addresses) list << QString::fromStdString(a);
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "kestrovan", "kestrovan")
            .setValue("history/addresses", list);
    }

    std::filesystem::path dir;
    TestPeer peer;
    std::unique_ptr<kv::MainWindow> window;
    std::unique_ptr<kv::QtView> view;
    std::unique_ptr<kv::CTransferDlg> dlg;
};

TEST_F(WindowSessionTest, ADroppedFileIsOfferedToTheAddressInTheBox) {
    Start();
    const std::string path = WriteFile("dropped.bin", 5000);
    TypeAddress(PeerAddress());
    ASSERT_TRUE(Drop({Url(path)}));
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    dlg->OnTimer(kv::TIMER_RESEND);
    const auto msg = peer.Receive();
    const auto request = kv::ReadSendRequest(msg);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->szFileName, "dropped.bin");
    EXPECT_EQ(request->nFileSize, 5000u);
    // As a file chosen with Send File: the address went into the history.
    EXPECT_EQ(dlg->Model().history, std::vector<std::string>{PeerAddress()});

    // Outside STATE_READY the window refuses the drag, and a drop that comes all the same
    // offers nothing.
    const std::string other = WriteFile("other.bin", 7000);
    EXPECT_FALSE(Drop({Url(other)}, true));
    EXPECT_EQ(dlg->State(), STATE_ASKING);
    dlg->OnTimer(kv::TIMER_RESEND);
    for (const auto& again : peer.Drain()) {
        const auto resent = kv::ReadSendRequest(again);
        ASSERT_TRUE(resent);
        EXPECT_EQ(resent->szFileName, "dropped.bin");
        EXPECT_EQ(SeqOf(again), SeqOf(msg));
    }
}

// A folder and files dropped together go in one offer of a set: its name has a slash, which a
// base peer never takes, and the offer asks for a set.
TEST_F(WindowSessionTest, FoldersAndFilesDroppedTogetherGoInOneOffer) {
    Start();
    TypeAddress(PeerAddress());
    std::filesystem::create_directories(dir / "photos/inner");
    std::ofstream(dir / "photos/inner/a.jpg") << "jpeg";
    ASSERT_TRUE(Drop({Url((dir / "photos").string()), Url(WriteFile("b.bin", 10))}));
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    dlg->OnTimer(kv::TIMER_RESEND);
    bool offered = false;
    for (const auto& msg : peer.Drain()) {
        const auto request = kv::ReadSendRequestAnyName(msg);
        if (!request) continue;
        offered = true;
        EXPECT_EQ(request->szFileName, "photos/");
        EXPECT_FALSE(kv::ReadSendRequest(msg));
        const auto offer = kv::fastlane::ReadOffer(msg);
        ASSERT_TRUE(offer);
        EXPECT_TRUE(offer->features & kv::fastlane::FEATURE_SET);
    }
    EXPECT_TRUE(offered);
}

TEST_F(WindowSessionTest, OnlyOneLocalFileIsTaken) {
    Start();
    TypeAddress(PeerAddress());
    const std::string file = WriteFile("a.bin", 10);
    EXPECT_FALSE(Drop({QUrl("https://example.org/a.bin")}));
    EXPECT_FALSE(Drop({Url(file + ".missing")}));
    EXPECT_EQ(dlg->State(), STATE_READY);
    EXPECT_TRUE(dlg->Model().history.empty());
}

TEST_F(WindowSessionTest, TheHistoryIsKeptBetweenRuns) {
    Start();
    TypeAddress(PeerAddress());
    ASSERT_TRUE(Drop({Url(WriteFile("f.bin", 10))}));
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    Pump(30);
    EXPECT_TRUE(Kept().empty());  // not before the peer answers
    dlg->OnTimer(kv::TIMER_RESEND);
    AckFromPeer(peer.Receive());
    EXPECT_EQ(Kept(), std::vector<std::string>{PeerAddress()});
    Stop();

    Start();
    EXPECT_EQ(dlg->Model().history, std::vector<std::string>{PeerAddress()});
    ASSERT_EQ(AddressBox()->count(), 1);
    EXPECT_EQ(AddressBox()->itemText(0).toStdString(), PeerAddress());
}

TEST_F(WindowSessionTest, AKeptHistoryStaysWithinTwentyAndWithoutRepeats) {
    std::vector<std::string> many;
    for (int i = 0; i < 25; ++i) many.push_back("host" + std::to_string(i));
    Keep(many);
    Start();
    EXPECT_EQ(dlg->Model().history, std::vector<std::string>(many.begin(), many.begin() + 20));
    Stop();

    // The /sendip: address moves to the top instead of standing there twice.
    Keep(many);
    kv::CommandLine cmd;
    cmd.strSendIp = "HOST3";
    Start(cmd);
    const auto& history = dlg->Model().history;
    ASSERT_EQ(history.size(), 20u);
    EXPECT_EQ(history[0], "HOST3");
    EXPECT_EQ(std::count(history.begin(), history.end(), "host3"), 0);
    EXPECT_EQ(history[1], "host0");
    EXPECT_EQ(history[19], "host19");
    EXPECT_EQ(AddressBox()->currentText(), "HOST3");
    Pump(30);
    // Shown, but not kept: no session has reached it.
    EXPECT_EQ(Kept(), std::vector<std::string>(many.begin(), many.begin() + 20));
}

// Closes the next box as soon as it is open, after letting check look at it.
void CloseNextBox(std::function<void(QMessageBox&)> check = nullptr) {
    QTimer::singleShot(0, [check] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        if (check) check(*box);
        box->done(0);
    });
}

// Files dropped together are offered one after another, each in a session of its own; a drag
// with anything but local files in it is refused whole.
TEST_F(WindowSessionTest, FilesDroppedTogetherAreOfferedInSessionsInARow) {
    Start();
    TypeAddress(PeerAddress());
    const std::string first = WriteFile("first.bin", 10);
    const std::string second = WriteFile("second.bin", 20);
    EXPECT_FALSE(Drop({Url(first), QUrl("https://example.org/a.bin")}));
    EXPECT_EQ(dlg->State(), STATE_READY);

    ASSERT_TRUE(Drop({Url(first), Url(second)}));
    const auto offered = [&] {
        for (int tick = 0; tick < 3; ++tick) {
            dlg->OnTimer(kv::TIMER_RESEND);
            for (const auto& msg : peer.Drain())
                if (auto request = kv::ReadSendRequest(msg)) return request->szFileName;
        }
        return std::string();
    };
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    EXPECT_EQ(offered(), "first.bin");
    // The peer closes the session instead of answering; the next file goes on all the same.
    QTimer closer;  // the box that says so, as the user would
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(0);
    });
    closer.start(10);
    std::vector<uint8_t> close(kv::HEADER_SIZE);
    kv::BuildHeaderOnly(close, MSG_CLOSE);
    peer.SendStamped(close, 0, 0x1234ABCD, dlg->LocalPort());
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_WAITING; }));
    dlg->OnTimer(kv::TIMER_WAIT);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_ASKING; }));
    EXPECT_EQ(offered(), "second.bin");
}

TEST_F(WindowSessionTest, AShortBoxLeavesRoomForItsTitle) {
    Start();
    for (const char* text : {"File received.", "Waiting..."}) {
        SCOPED_TRACE(text);
        int width = 0;
        QFont bold;
        CloseNextBox([&](QMessageBox& box) {
            width = box.width();
            bold = box.font();
            bold.setBold(true);
        });
        view->MessageBox(text, kv::BoxIcon::Information);
        // The title beside the window icon and three title bar buttons, each about two lines
        // high.
        const QFontMetrics metrics(bold);
        EXPECT_GE(width, metrics.horizontalAdvance("Kestrovan") + 8 * metrics.height());
    }
}

// Plays the desktop's notification service on a session bus of the test's own.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    QStringList bodies;

  public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        EXPECT_EQ(summary, "Kestrovan");
        bodies << body;
        return static_cast<uint>(bodies.size());
    }
};

TEST_F(WindowSessionTest, ABoxWhileTheWindowIsInactiveIsAlsoADesktopNotification) {
    if (!g_bus->Address()) GTEST_SKIP() << "no dbus-daemon to run a session bus";
    QDBusConnection server = QDBusConnection::connectToBus(*g_bus->Address(), "server");
    ASSERT_TRUE(server.isConnected());
    NotificationServer notifications;
    ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", &notifications,
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));

    Start();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    CloseNextBox();
    view->MessageBox("Connection closed by remote site! Transfer terminated.", kv::BoxIcon::None);

    QApplication::setActiveWindow(nullptr);  // the user went to another program
    CloseNextBox();
    view->MessageBox("File received.", kv::BoxIcon::Information);
    EXPECT_TRUE(PumpUntil([&] { return !notifications.bodies.isEmpty(); }));
    Pump(100);
    EXPECT_EQ(notifications.bodies, QStringList{"File received."});

    // Without the service nothing is shown, and nothing waits.
    server.unregisterService("org.freedesktop.Notifications");
    QApplication::setActiveWindow(nullptr);
    CloseNextBox();
    view->MessageBox("File received.", kv::BoxIcon::Information);
    Pump(100);
    EXPECT_EQ(notifications.bodies.size(), 1);
    Stop();
    QDBusConnection::disconnectFromBus("server");
}

}  // namespace

#include "WindowSessionTest.moc"
