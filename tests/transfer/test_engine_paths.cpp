// Where the engine writes, on the system it runs on: folders and names beyond
// ASCII, the Windows file-name rules (device names, trailing dots), a
// backslash in a link, and paths around 260 characters. Built for Linux and
// for Windows (run under Wine there) against a server of its own.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "orvane/transfer/engine/download_engine.h"
#include "tests/transfer/one_file_server.h"

using namespace orvane;

namespace {
const std::string BODY = std::string(70000, 'x') + "end";

bool windows_rules() {
    return host_name_rules() == NameRules::windows;
}

// A folder below `root` whose file `name` ends up with a native path of
// exactly `length` characters.
QString folder_for_length(const QString &root, int length, const QString &name) {
    QString folder = QDir::toNativeSeparators(root);
    while (folder.size() + 1 + 40 + 1 + name.size() < length)
        folder += QDir::separator() + QString(40, QLatin1Char('d'));
    const int last = length - int(folder.size()) - 2 - int(name.size());
    if (last > 0) folder += QDir::separator() + QString(last, QLatin1Char('e'));
    return folder;
}
} // namespace

class TestEnginePaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { global_init(); }
    void saved_where_asked_data();
    void saved_where_asked();
    void paths_near_the_old_limit_data();
    void paths_near_the_old_limit();
};

void TestEnginePaths::saved_where_asked_data() {
    QTest::addColumn<QString>("folder"); // below the test's own folder
    QTest::addColumn<QByteArray>("link_path");
    QTest::addColumn<QString>("posix");
    QTest::addColumn<QString>("windows");
    QTest::newRow("plain") << "plain" << QByteArray("/report.pdf") << "report.pdf"
                           << "report.pdf";
    QTest::newRow("a folder beyond ASCII")
        << QString::fromUtf8("J\xC3\xB6rg \xC3\x86r\xC3\xB8/\xD0\x97\xD0\xB0\xD0\xB3")
        << QByteArray("/report.pdf") << "report.pdf"
        << "report.pdf";
    QTest::newRow("a name beyond ASCII") << "names"
                                         << QByteArray("/\xC3\xBC"
                                                       "ber.txt")
                                         << QString::fromUtf8("\xC3\xBC"
                                                              "ber.txt")
                                         << QString::fromUtf8("\xC3\xBC"
                                                              "ber.txt");
    QTest::newRow("a device name") << "device" << QByteArray("/CON.txt") << "CON.txt"
                                   << "CON_.txt";
    QTest::newRow("a device name in small letters, no extension") << "device" << QByteArray("/nul") << "nul"
                                                                  << "nul_";
    QTest::newRow("a second device name with two extensions")
        << "device" << QByteArray("/com1.tar.gz") << "com1.tar.gz"
        << "com1_.tar.gz";
    QTest::newRow("trailing dots") << "dots" << QByteArray("/archive.zip..") << "archive.zip.."
                                   << "archive.zip";
    QTest::newRow("a backslash in the link") << "slashes" << QByteArray("/a\\b.txt") << "ab.txt"
                                             << "ab.txt";
}

void TestEnginePaths::saved_where_asked() {
    QFETCH(QString, folder);
    QFETCH(QByteArray, link_path);
    QFETCH(QString, posix);
    QFETCH(QString, windows);
    const QString expected = windows_rules() ? windows : posix;
    QTemporaryDir root;
    QVERIFY(root.isValid());
    test::OneFileServer server(BODY);
    QVERIFY(server.port() != 0);
    const QString target = QDir::toNativeSeparators(root.filePath(folder));

    DownloadResult result;
    try {
        result = start_download(server.url(link_path.toStdString()), target.toStdString(), 1);
    } catch (const std::exception &e) {
        QFAIL(e.what());
    }
    QCOMPARE(QString::fromStdString(result.file_name), expected);
    QCOMPARE(
        QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot),
        QStringList{expected});
    QFile saved(QDir(target).filePath(expected));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll().toStdString(), BODY);
    // Nothing beside the folder asked for (a folder named in another code page).
    const QString top = folder.section('/', 0, 0);
    QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{top});
}

void TestEnginePaths::paths_near_the_old_limit_data() {
    QTest::addColumn<int>("length"); // of the saved file's native path
    for (int length : {259, 260, 261, 300})
        QTest::newRow(qPrintable(QString::number(length) + " characters")) << length;
}

// Windows without long paths switched on stops at 260 (MAX_PATH); Wine and
// Linux do not, and a name is cut only at the file system's own limit.
void TestEnginePaths::paths_near_the_old_limit() {
    QFETCH(int, length);
    QTemporaryDir root;
    test::OneFileServer server(BODY);
    const QString name = QStringLiteral("file.bin");
    const QString folder = folder_for_length(root.path(), length, name);
    const QString expected = folder + QDir::separator() + name;
    QCOMPARE(expected.size(), length);
    DownloadResult result;
    try {
        result = start_download(server.url((QLatin1Char('/') + name).toStdString()), folder.toStdString(), 1);
    } catch (const std::exception &e) {
        QFAIL(e.what());
    }
    QCOMPARE(QString::fromStdString(result.file_name), name);
    QCOMPARE(QFileInfo(expected).size(), qint64(BODY.size()));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{name});
}

QTEST_GUILESS_MAIN(TestEnginePaths)
#include "test_engine_paths.moc"
