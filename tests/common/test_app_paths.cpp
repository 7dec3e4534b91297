/*
 * Checks how the app data folder and the home folder follow environment variables, and how missing
 * folders are made. A table function supplies the values to set and the result they should give.
 * Its test puts them into the process environment, asks for the path, puts the old values back and
 * only then compares. That order matters because the environment is shared by the whole process,
 * and a failed comparison returns from the test at once. The folder creation test works in a
 * temporary directory instead.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "common/app_paths.h"
#include "tests/support/system_faults.h"

using namespace orvane;

class TestAppPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void folder_rule_data();
    void folder_rule();
    void folder_is_created_with_parents();
    void home_without_usable_home_data();
    void home_without_usable_home();
};

namespace {
// Asked at run time, so both sets of rows are compiled everywhere and only the table that is
// filled differs.
bool windows() {
    return QSysInfo::productType() == QLatin1String("windows");
}
} // namespace

void TestAppPaths::folder_rule_data() {
    QTest::addColumn<QString>("appdata");       // "<unset>" to remove it
    QTest::addColumn<QString>("xdg_data_home"); // "<unset>" to remove it
    QTest::addColumn<QString>("expected");      // "*..." : the result ends with the rest
    if (windows()) {
        // The XDG rules are Linux's; without APPDATA Windows names the
        // profile's roaming folder itself.
        QTest::newRow("APPDATA wins") << "C:\\roam"
                                      << "C:\\xdg"
                                      << "C:\\roam\\Ferrowind";
        // The profile's path differs between machines, so only the tail after the star can be
        // fixed here.
        QTest::newRow("empty APPDATA counts as unset: the roaming folder")
            << ""
            << "C:\\xdg"
            << "*\\AppData\\Roaming\\Ferrowind";
        QTest::newRow("unset APPDATA: the roaming folder, not XDG_DATA_HOME")
            << "<unset>"
            << "C:\\xdg\\data"
            << "*\\AppData\\Roaming\\Ferrowind";
        // Without this return the Linux rows would be added on Windows too, where the XDG rules
        // they expect do not hold.
        return;
    }
    QTest::newRow("APPDATA wins") << "/roam"
                                  << "/xdg"
                                  << "/roam/Ferrowind";
    QTest::newRow("empty APPDATA counts as unset") << ""
                                                   << "/xdg"
                                                   << "/xdg/Ferrowind";
    QTest::newRow("XDG_DATA_HOME") << "<unset>"
                                   << "/xdg/data"
                                   << "/xdg/data/Ferrowind";
    // The XDG rules accept absolute paths only, so this value falls through to HOME, which the
    // test sets to /home/u.
    QTest::newRow("relative XDG_DATA_HOME is ignored") << "<unset>"
                                                       << "rel/data"
                                                       << "/home/u/.local/share/Ferrowind";
    QTest::newRow("neither: ~/.local/share") << "<unset>"
                                             << "<unset>"
                                             << "/home/u/.local/share/Ferrowind";
}

void TestAppPaths::folder_rule() {
    QFETCH(QString, appdata);
    QFETCH(QString, xdg_data_home);
    QFETCH(QString, expected);
    const QByteArray saved[3] = {qgetenv("APPDATA"), qgetenv("XDG_DATA_HOME"), qgetenv("HOME")};
    auto set = [](const char *name, const QString &value) {
        if (value == "<unset>")
            qunsetenv(name);
        else
            qputenv(name, value.toUtf8());
    };
    set("APPDATA", appdata);
    set("XDG_DATA_HOME", xdg_data_home);
    // A fixed home makes the fallback rows independent of the account that runs the test.
    qputenv("HOME", "/home/u");
    const QString got = QString::fromStdString(app_data_path());
    qputenv("APPDATA", saved[0]);
    qputenv("XDG_DATA_HOME", saved[1]);
    qputenv("HOME", saved[2]);
    // For "*\AppData\Roaming\Ferrowind", mid(1) drops the star and the rest must end the result. A
    // tail alone would also fit a relative path, hence the second check.
    if (expected.startsWith('*')) {
        QVERIFY2(got.endsWith(expected.mid(1), Qt::CaseInsensitive), qPrintable(got));
        QVERIFY2(QDir::isAbsolutePath(got), qPrintable(got));
    } else {
        QCOMPARE(got, expected);
    }
}

void TestAppPaths::folder_is_created_with_parents() {
    QTemporaryDir dir;
    const std::string deep = dir.filePath("a/b/c/Ferrowind").toStdString();
    QVERIFY(ensure_folder(deep));
    QVERIFY(QFileInfo(QString::fromStdString(deep)).isDir());
    QVERIFY2(ensure_folder(deep), "an existing folder is fine");
    // A plain file blocks a folder both as a parent ("plain/sub") and under its own name
    // ("plain").
    QFile file(dir.filePath("plain"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    std::string error;
    QVERIFY(!ensure_folder(dir.filePath("plain/sub").toStdString(), &error));
    QVERIFY(!error.empty());
    QVERIFY(!ensure_folder(dir.filePath("plain").toStdString()));
}

void TestAppPaths::home_without_usable_home_data() {
    QTest::addColumn<QString>("home"); // "<unset>" to remove it
    QTest::addColumn<bool>("from_account");
    QTest::newRow("HOME set") << "/home/u" << false;
    QTest::newRow("HOME unset: the account database") << "<unset>" << true;
    QTest::newRow("HOME empty: the account database") << "" << true;
    // "." names a folder that exists, so the row shows it is passed over for being relative, not
    // for being missing.
    QTest::newRow("HOME relative: the account database") << "." << true;
}

void TestAppPaths::home_without_usable_home() {
    QFETCH(QString, home);
    QFETCH(bool, from_account);
    const QString account = orvane::test::account_home();
    if (account.isEmpty()) QSKIP("HOME and the account database are Unix's");
    // qgetenv() gives an empty array for an unset variable and for an empty one, so this flag is
    // what lets the old state come back exactly.
    const bool had = qEnvironmentVariableIsSet("HOME");
    const QByteArray saved = qgetenv("HOME");
    if (home == "<unset>")
        qunsetenv("HOME");
    else
        qputenv("HOME", home.toUtf8());
    const std::string got = home_dir();
    if (had)
        qputenv("HOME", saved);
    else
        qunsetenv("HOME");
    QCOMPARE(QString::fromStdString(got), from_account ? account : home);
}

QTEST_GUILESS_MAIN(TestAppPaths)
#include "test_app_paths.moc"
