// "language.txt" beside the running program, as the installer writes it, read
// by a copy of this test in a folder of its own (with a space and letters
// beyond ASCII in its name). Built for both systems.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "orvane/i18n/translations.h"

using namespace orvane;

namespace {
constexpr const char PRINT_LANGUAGE[] = "--print-language";

bool write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
} // namespace

class TestLanguageFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void beside_the_program_data();
    void beside_the_program();
};

void TestLanguageFile::beside_the_program_data() {
    QTest::addColumn<QByteArray>("language_txt"); // "-" for none
    QTest::addColumn<QByteArray>("settings");     // "-" for none
    QTest::addColumn<QString>("expected");        // "locale": what the locale alone gives
    QTest::newRow("a code and the installer's line end") << QByteArray("de\r\n") << QByteArray("-") << "de";
    QTest::newRow("a byte-order mark first") << QByteArray("\xEF\xBB\xBF"
                                                           "fr")
                                             << QByteArray("-") << "fr";
    QTest::newRow("the saved setting wins")
        << QByteArray("de") << QByteArray("{\"language\": \"tr\"}") << "tr";
    QTest::newRow("a code in capitals is none") << QByteArray("DE") << QByteArray("-") << "locale";
    QTest::newRow("no file") << QByteArray("-") << QByteArray("-") << "locale";
}

void TestLanguageFile::beside_the_program() {
    QFETCH(QByteArray, language_txt);
    QFETCH(QByteArray, settings);
    QFETCH(QString, expected);
    if (expected == "locale") expected = detect_language(QString(), QString(), QLocale::system().name());
    QTemporaryDir dir;
    const QString program_folder = dir.filePath(QString::fromUtf8("Programs/Orvane \xC3\x9C\xD0\x96"));
    const QString appdata = dir.filePath("Roaming");
    QVERIFY(QDir().mkpath(program_folder) && QDir().mkpath(appdata + "/Ferrowind"));
    const QString copy =
        QDir(program_folder).filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (language_txt != "-") QVERIFY(write_file(QDir(program_folder).filePath("language.txt"), language_txt));
    if (settings != "-") QVERIFY(write_file(appdata + "/Ferrowind/settings.json", settings));

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", QDir::toNativeSeparators(appdata));
    p.setProcessEnvironment(env);
    const QString answer = dir.filePath("answer");
    p.start(copy, {PRINT_LANGUAGE, answer});
    QVERIFY(p.waitForFinished(60000));
    QFile f(answer);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), expected);
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == PRINT_LANGUAGE) {
        QFile out(app.arguments().value(2));
        return out.open(QIODevice::WriteOnly) && out.write(detect_language().toUtf8()) > 0 ? 0 : 1;
    }
    TestLanguageFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_language_file.moc"
