// The tray notification of an update on a real X server with a real tray:
// its texts, and a click on it opening the update dialog again.
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "orvane/update/update_checker.h"
#include "tests/shell/message_boxes.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <X11/Xlib.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the application's update flow against a virtual X server and a tray, both started as child
// processes by main, which stops them after the tests. initTestCase puts the certificates and a
// temporary home into the environment, so it has to run before a test creates a FerrowindApp. Both
// tests then start a local TLS server with a canned reply, hand its address to the application and
// watch what follows: dialogs and balloon in one, the installer's output and the exit code in the
// other.
extern char **environ;

using namespace orvane;
using namespace orvane::test;

namespace {

// Qt's balloon class is private, so it is matched by its meta-object name among the top-level
// widgets. Null means none is visible, which lets callers poll it.
QWidget *balloon() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && QByteArray(w->metaObject()->className()) == "QBalloonTip") return w;
    return nullptr;
}

// Looks the program up in PATH and returns -1 if it can't be started. args must not be empty, as
// its first entry names the program.
pid_t spawn(const std::vector<std::string> &args, const posix_spawn_file_actions_t *actions = nullptr) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Blocks until the child has ended, so no zombie stays. The guard matters: kill with -1 would
// signal every process this user may signal, and with 0 the test's own process group.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace

class TestUpdateTray : public QObject {
    Q_OBJECT
    TestCertificates certs;
    QTemporaryDir dir;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY2(certs.create(), qPrintable(certs.error()));
        qputenv("CURL_CA_BUNDLE", certs.ca_file().toLocal8Bit());
        qputenv("APPDATA", dir.filePath("appdata").toUtf8());
        qputenv("HOME", dir.filePath("home").toUtf8());
        QDir().mkpath(dir.filePath("appdata/Ferrowind"));
    }
    void notification_and_its_click();
    void installer_start_ends_the_program_beside_a_tray();
};

void TestUpdateTray::notification_and_its_click() {
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(), [](const TlsRequest &) {
        FaultReply reply;
        reply.body = "{\"version\": \"2.7.0\", \"download_url\": \"https://127.0.0.1:1/setup.exe\"}";
        return reply;
    }));
    FerrowindApp w(std::nullopt, true);
    QVERIFY(w.tray_icon && w.tray_icon->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!w.tray_icon->geometry().isEmpty(), 10000); // embedded in the tray
    // The address must be set before the check starts.
    w._service_url = server.url("/");
    w._start_update_check();

    // The dialog comes at once, the window hidden; so does the notification.
    QTRY_VERIFY_WITH_TIMEOUT(!visible_boxes().isEmpty(), 10000);
    QVERIFY(!w.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(balloon() != nullptr, 5000);
    QStringList texts;
    for (QLabel *label : balloon()->findChildren<QLabel *>())
        texts << label->text();
    QVERIFY2(texts.contains("Update Available"), qPrintable(texts.join('|')));
    QVERIFY2(texts.contains("Orvane 2.7.0 is ready. Update now?"), qPrintable(texts.join('|')));

    QMessageBox *box = visible_boxes().first();
    for (QAbstractButton *b : box->buttons())
        if (b->text() == "Later") b->click();
    // The first dialog must be gone, or the wait after the click would be met by it instead of a
    // reopened one.
    QTRY_VERIFY(visible_boxes().isEmpty());

    // A real click on the notification, through the X server.
    const QRect area = balloon()->frameGeometry();
    QProcess click;
    // Aims at the balloon's centre: one at (1000, 40), 200 by 80, is clicked at (1099, 79), as
    // QRect halves and rounds down.
    click.start("xdotool", {"mousemove", QString::number(area.center().x()),
                            QString::number(area.center().y()), "click", "1"});
    QVERIFY(click.waitForStarted(5000));
    // Polling keeps the event loop turning meanwhile; waitForFinished would block it.
    QTRY_VERIFY_WITH_TIMEOUT(click.state() == QProcess::NotRunning, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!visible_boxes().isEmpty(), 10000);
    QVERIFY(visible_boxes().first()->text().startsWith("<b>Orvane 2.7.0</b>"));
    visible_boxes().first()->done(0);
    // The checker has to finish before w is destroyed at the end of this scope.
    QTRY_VERIFY(w._update_checker->isFinished());
}

// The tray's close rule must not keep the program running beside its own installer.
void TestUpdateTray::installer_start_ends_the_program_beside_a_tray() {
    QTemporaryDir work;
    const QString ran = work.filePath("installer-ran");
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(), [&](const TlsRequest &) {
        FaultReply reply;
        // The served installer is a shell script that writes its arguments to the file: started
        // with /SILENT, it leaves that word and a newline.
        reply.body = "#!/bin/sh\necho \"$@\" > '" + ran.toStdString() + "'\n";
        return reply;
    }));
    qputenv("TMPDIR", work.path().toLocal8Bit()); // where the installer is saved
    FerrowindApp w;
    w._update_public_key = QString(); // this installer is not signed
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(!w.tray_icon->geometry().isEmpty(), 10000);

    // Removed so that the check at the end can't be met by an older file.
    QFile::remove(dir.filePath("appdata/Ferrowind/downloads.json"));
    // Deferred until exec runs, since a quit requested before the loop starts would have no
    // effect.
    QTimer::singleShot(0, &w, [&] { w._download_and_install(server.url("/setup.exe")); });
    QTimer::singleShot(15000, qApp, [] { QCoreApplication::exit(99); }); // it kept running
    QCOMPARE(qApp->exec(), 0);
    qunsetenv("TMPDIR");
    // The script may outlive the event loop, and the shell creates the file empty before echo
    // fills it, so size is awaited, not existence.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(ran).size() > 0, 10000);
    QFile file(ran);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), QByteArray("/SILENT"));
    // It left through the exit steps, which write the history.
    QVERIFY(QFileInfo::exists(dir.filePath("appdata/Ferrowind/downloads.json")));
}

// Xvfb (-displayfd, a display of its own) and trayer come up before Qt does,
// so the application starts on that display with a tray to embed into.
int main(int argc, char *argv[]) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps only the write end, on which it reports its display number.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const pid_t xvfb = spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        &actions);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy open, an Xvfb that died early would give no end of file, and the read below
    // would sit out its timeout.
    close(fds[1]);
    if (xvfb < 0) {
        std::fprintf(stderr, "Xvfb is not installed\n");
        return 1;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    // Reads up to the newline: "99\n" gives display ":99". The 15 seconds apply to each character;
    // a timeout or end of file also ends the loop.
    while (poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    const std::string display = ":" + number;
    // Set before trayer is spawned, which inherits it, and before QApplication connects.
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS"); // Qt's own balloon, not a desktop notification service
    Display *x = nullptr;
    // Up to 150 tries 100 ms apart, about 15 seconds; x stays null if none succeeds.
    for (int i = 0; i < 150 && !(x = XOpenDisplay(display.c_str())); ++i)
        usleep(100000);
    pid_t tray = -1;
    // Stays 1 unless the tests actually run.
    int rc = 1;
    if (x) {
        tray = spawn(
            {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"});
        // A tray for screen 0 announces itself by owning this selection.
        const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
        for (int i = 0; i < 150 && XGetSelectionOwner(x, selection) == None; ++i)
            usleep(100000);
        // Asked again because the loop also ends when its tries run out.
        const bool tray_up = XGetSelectionOwner(x, selection) != None;
        XCloseDisplay(x);
        if (tray_up) {
            // Lives in this block so that Qt disconnects before Xvfb is stopped.
            QApplication app(argc, argv);
            TestUpdateTray test;
            rc = QTest::qExec(&test, argc, argv);
        } else {
            std::fprintf(stderr, "trayer did not take the tray selection\n");
        }
    }
    stop(tray);
    stop(xvfb);
    return rc;
}

#include "test_update_tray.moc"
