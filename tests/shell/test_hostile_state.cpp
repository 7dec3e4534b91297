// The real orvane started on hostile state files under Xvfb, then closed through
// its window like a user would: it must start, quit normally, and keep what it
// could not read.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Each data row plants one hostile settings.json or downloads.json in a fresh home folder, starts
// the real program there and closes it through X11. One Xvfb server and one Xlib connection are
// opened before the first row and shared by all rows, while the home folder and the process belong
// to a single row. The row waits until windows_of finds a window of the process, sends it the
// close message with send_delete, then checks the exit and what is left on disk.
constexpr const char *ORVANE = ORVANE_BIN_DIR "/orvane";

// Gives empty bytes both for an empty file and for one that cannot be opened, so a caller that
// asks for non-empty content catches both cases.
QByteArray read_all(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool write_all(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The viewable top-level windows of process `pid` that take WM_DELETE_WINDOW.
QList<Window> windows_of(Display *display, long pid) {
    QList<Window> found;
    // False asks the server to create the atom if it is not known yet, so the lookup does not
    // depend on the program having started first.
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are looked at. That is enough because no window manager is
    // started on this display, so nothing puts a top-level window inside a frame.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        // A window without the property still gives Success but leaves data null, so both have to
        // be tested before data is read.
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) != Success ||
            !data)
            continue;
        // Xlib hands out 32-bit properties as an array of long, 8 bytes each on 64-bit Linux,
        // hence the cast. The -1 stands for no usable owner and matches no real process id.
        const long owner = items == 1 ? long(*reinterpret_cast<unsigned long *>(data)) : -1;
        XFree(data);
        XWindowAttributes attributes{};
        if (owner != pid || !XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        Atom *protocols = nullptr;
        int n = 0;
        if (XGetWMProtocols(display, children[i], &protocols, &n)) {
            for (int p = 0; p < n; ++p)
                if (protocols[p] == delete_atom) found << children[i];
            XFree(protocols);
        }
    }
    if (children) XFree(children);
    return found;
}

// What a window manager sends when the user closes a window.
void send_delete(Display *display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 goes with filling data.l; the receiver reads the atom from l[0] and the time from
    // l[1].
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Xlib only queues the request. Without the flush it could stay in the buffer while the test
    // blocks in waitForFinished, and the program would never hear of the close.
    XFlush(display);
}

} // namespace

class TestHostileState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void start_and_quit_data();
    void start_and_quit();

private:
    QProcess _xvfb;
    QString _display;
    // Stays null until the connection succeeds, so cleanupTestCase can tell whether there is
    // anything to close.
    Display *_x = nullptr;
};

void TestHostileState::initTestCase() {
    QVERIFY(QFile::exists(ORVANE));
    // -displayfd 1: Xvfb picks a free display and prints its number.
    _xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    // A skip in initTestCase skips every row, so a machine without Xvfb reports no failures.
    if (!_xvfb.waitForStarted(5000)) QSKIP("Xvfb is not installed");
    // Waits for a whole line, so that a number is not read while only part of it has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(_xvfb.canReadLine(), 15000);
    // The line "99\n" becomes ":99".
    _display = ":" + QString::fromLatin1(_xvfb.readLine()).trimmed();
    // The assignment sits inside the retried condition, so each failed attempt to connect is
    // repeated until the server answers or 10 seconds pass.
    QTRY_VERIFY_WITH_TIMEOUT((_x = XOpenDisplay(_display.toLatin1().constData())) != nullptr, 10000);
}

void TestHostileState::cleanupTestCase() {
    // Closed while the server still runs: Xlib ends the whole process when it finds its connection
    // broken.
    if (_x) XCloseDisplay(_x);
    _xvfb.terminate();
    _xvfb.waitForFinished(5000);
}

void TestHostileState::start_and_quit_data() {
    QTest::addColumn<QString>("file"); // "settings.json" or "downloads.json"
    QTest::addColumn<QString>("kind"); // "bytes", "fifo", "device link", "file link"
    QTest::addColumn<QByteArray>("content");
    const QByteArray record =
        R"({"url": "http://h/a.zip", "filename": "a.zip", "status": "Completed", "size": 5})";
    // The brackets balance, so the text is well-formed JSON and its depth is the only thing wrong
    // with it.
    QTest::newRow("settings: a value 100,000 levels deep")
        << "settings.json"
        << "bytes"
        << "{\"theme\": " + QByteArray("[").repeated(100000) + QByteArray("]").repeated(100000) + "}";
    QTest::newRow("history: a record 5,000 levels deep")
        << "downloads.json"
        << "bytes"
        << "[" + record + ", {\"x\": " + QByteArray("{\"a\": ").repeated(5000) + "1" +
               QByteArray("}").repeated(5000) + "}]";
    // Valid JSON whose first record is good. The row still expects the whole original to be kept,
    // because the 7 cannot become a record.
    QTest::newRow("history: one record not an object") << "downloads.json"
                                                       << "bytes"
                                                       << "[" + record + ", 7]";
    // The first 30 characters of the record end inside its second key, at "fil, so string, object
    // and array are all left open.
    QTest::newRow("history: truncated") << "downloads.json"
                                        << "bytes"
                                        << "[" + record + ", " + record.left(30);
    // NaN is no JSON number, although some writers emit it.
    QTest::newRow("history: NaN") << "downloads.json"
                                  << "bytes" << QByteArray(R"([{"url": "http://h/b", "size": NaN}])");
    QTest::newRow("settings: a stray comment") << "settings.json"
                                               << "bytes" << QByteArray("{\"theme\": \"dark\"} // mine");
    // Opening a pipe for reading normally blocks until someone opens it for writing, and here
    // nobody does, so a plain read would hang the start.
    QTest::newRow("settings: a named pipe") << "settings.json"
                                            << "fifo" << QByteArray();
    QTest::newRow("history: a named pipe") << "downloads.json"
                                           << "fifo" << QByteArray();
    // Reading this device never reaches an end, so a loader that reads until end of file would not
    // return.
    QTest::newRow("settings: a link to an endless device") << "settings.json"
                                                           << "device link" << QByteArray();
    QTest::newRow("history: a link to an endless device") << "downloads.json"
                                                          << "device link" << QByteArray();
    QTest::newRow("settings: a link to another file of the user") << "settings.json"
                                                                  << "file link" << QByteArray("my notes\n");
    QTest::newRow("history: a link to another file of the user") << "downloads.json"
                                                                 << "file link" << QByteArray("my notes\n");
}

void TestHostileState::start_and_quit() {
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    // Declared before the process, so it is destroyed after it: the folder is removed only once
    // the process is gone, even when a check returns early.
    QTemporaryDir home;
    const QString folder = home.filePath("appdata/Ferrowind");
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(file);
    const QString device = home.filePath("zero");
    if (kind == "bytes") QVERIFY(write_all(path, content));
    if (kind == "fifo") QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    if (kind == "device link") {
        // Our own node of /dev/zero's device: a save that wrote through the link
        // would touch nothing outside the test.
        if (::mknod(device.toLocal8Bit().constData(), S_IFCHR | 0600, makedev(1, 5)) != 0)
            QSKIP("making a device node needs root");
        QVERIFY(QFile::link(device, path));
    }
    const QString other = home.filePath("notes.txt");
    // The content goes into notes.txt and the state file is only a link to it, so a write through
    // the link would show up in notes.txt.
    if (kind == "file link") QVERIFY(write_all(other, content) && QFile::link(other, path));

    QProcess orvane;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", home.filePath("appdata"));
    env.insert("HOME", home.path());
    env.insert("DISPLAY", _display);
    // Overrides an inherited platform such as offscreen, under which there would be no X window to
    // find or close.
    env.insert("QT_QPA_PLATFORM", "xcb");
    orvane.setProcessEnvironment(env);
    orvane.start(ORVANE, {});
    QVERIFY(orvane.waitForStarted(5000));
    // Started: its window is up (a hang or a crash never gets there).
    QList<Window> windows;
    // An early exit also ends the wait, so a crash is reported at once by the next check, with the
    // program's error output, instead of after 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(orvane.state() != QProcess::Running ||
                                 !(windows = windows_of(_x, orvane.processId())).isEmpty(),
                             20000);
    QVERIFY2(orvane.state() == QProcess::Running, qPrintable(orvane.readAllStandardError()));
    for (const Window window : windows)
        send_delete(_x, window);
    QVERIFY(orvane.waitForFinished(15000));
    QCOMPARE(orvane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(orvane.exitCode(), 0);
    const QString out = QString::fromUtf8(orvane.readAllStandardOutput());

    // The quit saved both files as regular files that read back.
    for (const char *name : {"settings.json", "downloads.json"}) {
        const QFileInfo saved(QDir(folder).filePath(name));
        // isFile() follows links and is true for a link to a regular file, so the link itself has
        // to be ruled out separately.
        QVERIFY2(saved.isFile() && !saved.isSymLink(), name);
        QVERIFY2(!read_all(saved.filePath()).isEmpty(), name);
    }
    const QStringList kept = QDir(folder).entryList({file + ".unreadable-*"}, QDir::Files);
    if (kind == "bytes" || kind == "file link") {
        // The original bytes were kept, and the printed line said where.
        QCOMPARE(kept.size(), 1);
        QCOMPARE(read_all(QDir(folder).filePath(kept[0])), content);
        QVERIFY2(out.contains("; the file was kept as " + QDir(folder).filePath(kept[0])), qPrintable(out));
    } else {
        // A pipe or an endless device has no content to put aside, so no kept file may appear.
        QVERIFY(kept.isEmpty());
    }
    if (kind == "device link") {
        struct stat node {};
        // lstat looks at the node itself, without following a link that might have taken its
        // place.
        QCOMPARE(::lstat(device.toLocal8Bit().constData(), &node), 0);
        QVERIFY2(S_ISCHR(node.st_mode), "the device the link named was replaced");
    }
    if (kind == "file link") QCOMPARE(read_all(other), content);
}

// The test itself needs no display, only a core application; the windows belong to the child
// process.
QTEST_GUILESS_MAIN(TestHostileState)
#include "test_hostile_state.moc"
