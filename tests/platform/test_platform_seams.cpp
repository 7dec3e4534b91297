// The platform seams of the Qt side on the system the test runs on (Linux,
// or Windows under Wine): the file manager's command line, bringing a window
// to the front, program names and stored search paths, and child process
// groups.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include "orvane/platform/child_group.h"
#include "orvane/platform/platform.h"
#include "orvane/platform/program_search.h"

using namespace orvane;

namespace {
bool windows() {
    return QSysInfo::productType() == QLatin1String("windows");
}

QString helper() {
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(executable_file_name("platform_seam_helper"));
}

qint64 size_of(const QString &file) {
    return QFileInfo(file).size();
}

// Runs reg.exe (Windows); its output, or a null string when it failed.
QString reg(const QStringList &args) {
    QProcess p;
    p.start("reg", args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The raw "Path" value that reg.exe shows for a key, or a null string.
QString reg_path_value(const QString &key) {
    const QString out = reg({"query", key, "/v", "Path"});
    for (const QString &line : out.split('\n')) {
        const QString t = line.trimmed();
        if (!t.startsWith("Path", Qt::CaseInsensitive)) continue;
        const int at = t.indexOf("REG_");
        const int value = t.indexOf(QRegularExpression("\\s"), at);
        return value < 0 ? QString("") : t.mid(value).trimmed();
    }
    return {};
}
} // namespace

class TestPlatformSeams : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void file_manager_command_data();
    void file_manager_command();
    void bring_to_front();
    void program_names();
    void stored_search_paths_as_written();
    void child_group_stops_grandchildren_data();
    void child_group_stops_grandchildren();
};

void TestPlatformSeams::file_manager_command_data() {
    QTest::addColumn<QString>("file");         // below the test's folder
    QTest::addColumn<QString>("windows_tail"); // the command line after the program, DIR for the folder
    QTest::newRow("plain") << "plain/x.txt"
                           << " /select, DIR\\plain\\x.txt";
    QTest::newRow("spaces: the path is quoted") << "with space/a b.txt"
                                                << " /select, \"DIR\\with space\\a b.txt\"";
    QTest::newRow("letters beyond ASCII") << QString::fromUtf8("J\xC3\xB6rg/\xD0\x94.txt")
                                          << QString::fromUtf8(" /select, DIR\\J\xC3\xB6rg\\\xD0\x94.txt");
}

// What the file manager is asked, and the command line it gets from it: the
// row actions start it exactly so.
void TestPlatformSeams::file_manager_command() {
    QFETCH(QString, file);
    QFETCH(QString, windows_tail);
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();

    const FileManagerCommand command = file_manager_command_for_file(path);
    const FileManagerCommand folder = file_manager_command_for_folder(dir.path());
    if (windows()) {
        QCOMPARE(command.program, QString("explorer"));
        QCOMPARE(command.arguments, QStringList({"/select,", QDir::toNativeSeparators(path)}));
        QCOMPARE(folder.program, QString("explorer"));
        QCOMPARE(folder.arguments, QStringList{QDir::toNativeSeparators(dir.path())});
    } else {
        QCOMPARE(command.program, QString("xdg-open"));
        QCOMPARE(command.arguments, QStringList{QFileInfo(path).absolutePath()});
        QCOMPARE(folder.arguments, QStringList{dir.path()});
    }

    // A stand-in takes the file manager's place and records its command line.
    const QString record = dir.filePath("command-line");
    QProcess process;
    process.setProgram(helper());
    process.setArguments(command.arguments);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SEAM_HELPER_RECORD", record);
    process.setProcessEnvironment(env);
    QVERIFY(process.startDetached());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(record).size() > 0, 20000);
    QFile r(record);
    QVERIFY(r.open(QIODevice::ReadOnly));
    const QString line = QString::fromUtf8(r.readAll());
    if (windows()) {
        QVERIFY2(line.startsWith(QDir::toNativeSeparators(helper())), qPrintable(line));
        // Qt puts two spaces after the program; the rest is what explorer parses.
        QCOMPARE(line.mid(QDir::toNativeSeparators(helper()).size()).trimmed(),
                 QString(windows_tail).replace("DIR", QDir::toNativeSeparators(dir.path())).trimmed());
    } else {
        QCOMPARE(line.split(QChar(0)).mid(1), command.arguments);
    }
}

// Another window is in front; the request alone (no activation by Qt) must
// bring ours up. Only a real window system can tell: the `windows` platform
// (under Wine, with an X display), not the offscreen one.
void TestPlatformSeams::bring_to_front() {
    if (QGuiApplication::platformName() != QLatin1String("windows")) {
        if (!windows() || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the windows platform plugin and a display (Wine with DISPLAY set)");
        QVERIFY2(!qEnvironmentVariableIsSet("SEAM_TEST_AGAIN"), "the windows platform did not start");
        // This run is offscreen: once more, on the real window system.
        QTemporaryDir dir;
        const QString result = QDir::toNativeSeparators(dir.filePath("result.txt"));
        QProcess again;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SEAM_TEST_AGAIN", "1");
        again.setProcessEnvironment(env);
        again.start(QCoreApplication::applicationFilePath(),
                    {"-platform", "windows", "bring_to_front", "-o", result + ",txt"});
        QVERIFY(again.waitForFinished(60000));
        QFile f(result);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray report = f.readAll();
        QVERIFY2(again.exitCode() == 0 && report.contains("PASS   : TestPlatformSeams::bring_to_front()"),
                 report.constData());
        return;
    }
    QWidget ours, other;
    ours.setWindowTitle("ours");
    other.setWindowTitle("other");
    ours.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ours));
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!ours.isActiveWindow());
    request_foreground(&ours);
    QTRY_VERIFY_WITH_TIMEOUT(ours.isActiveWindow(), 5000);
}

void TestPlatformSeams::program_names() {
    QCOMPARE(executable_file_name("ffmpeg"), windows() ? QString("ffmpeg.exe") : QString("ffmpeg"));
}

// The machine's value first, then the user's, each as stored: a reference to
// an environment variable stays unexpanded.
void TestPlatformSeams::stored_search_paths_as_written() {
    if (!windows()) {
        QCOMPARE(stored_search_paths(), QStringList());
        return;
    }
    const QString user_key = "HKCU\\Environment";
    const QString machine_key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
    const QString saved = reg_path_value(user_key);
    const QString written = "C:\\Tools\\bin;%SEAM_TEST_DIR%\\bin; C:\\More ";
    QVERIFY(!reg({"add", user_key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", written, "/f"}).isNull());
    const QStringList got = stored_search_paths();
    if (saved.isNull())
        reg({"delete", user_key, "/v", "Path", "/f"});
    else
        reg({"add", user_key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", saved, "/f"});
    const QString machine = reg_path_value(machine_key);
    QCOMPARE(got, machine.isEmpty() ? QStringList{written} : QStringList({machine, written}));
}

void TestPlatformSeams::child_group_stops_grandchildren_data() {
    QTest::addColumn<bool>("interrupt");
    QTest::newRow("killed") << false;
    QTest::newRow("interrupted, then reaped") << true;
}

// The helper starts a child of its own; both beat into a file. Once the group
// is stopped neither file grows any more.
void TestPlatformSeams::child_group_stops_grandchildren() {
    QFETCH(bool, interrupt);
    QTemporaryDir dir;
    const QString child = dir.filePath("child"), grandchild = dir.filePath("grandchild");
    QProcess process;
    process.setProgram(helper());
    process.setArguments({"parent", child, grandchild});
    ChildGroup group(process);
    process.start();
    QVERIFY(process.waitForStarted(20000));
    group.started();
    QTRY_VERIFY_WITH_TIMEOUT(size_of(child) > 0 && size_of(grandchild) > 0, 20000);
    if (interrupt) {
        group.interrupt();
        QVERIFY(process.waitForFinished(10000));
        group.reap();
    } else {
        group.kill();
        QVERIFY(process.waitForFinished(10000));
    }
    // Still growing a while after: something of the group lives on.
    QTest::qWait(200);
    const qint64 sizes[] = {size_of(child), size_of(grandchild)};
    QTest::qWait(500);
    QCOMPARE(size_of(child), sizes[0]);
    QCOMPARE(size_of(grandchild), sizes[1]);
}

QTEST_MAIN(TestPlatformSeams)
#include "test_platform_seams.moc"
