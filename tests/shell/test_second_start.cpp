// A second start of the real Orvane with a link while a first one listens:
// the link reaches the listener, through both owner checks (the starter's
// of the listener, the listener's of the starter). Built for both systems;
// under Wine the checks learn the owner from the Unix side.
#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "common/handoff.h"
#include "orvane/intake/socket_listener.h"
#include "orvane/platform/program_search.h"

using namespace orvane;

class TestSecondStart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void hands_the_link_over_data();
    void hands_the_link_over();
};

void TestSecondStart::hands_the_link_over_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("received"); // null: nothing
    const QString plain = "https://example.test/file.zip";
    const QString wide = QString::fromUtf8("https://example.test/\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83"
                                           "\xD0\xB7\xD0\xBA\xD0\xB0-\xE6\x96\x87\xE4\xBB\xB6.zip");
    QTest::newRow("a link") << QStringList{plain} << 0 << plain;
    QTest::newRow("a link with the tray flag") << QStringList{"--tray", plain} << 0 << plain;
    QTest::newRow("letters of no code page") << QStringList{wide} << 0 << wide;
    QTest::newRow("no link: nothing to hand over") << QStringList{} << 0 << QString();
    QTest::newRow("too long for the message: refused")
        << QStringList{"https://example.test/" + QString(5000, 'a')} << 1 << QString();
}

void TestSecondStart::hands_the_link_over() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_code);
    QFETCH(QString, received);
    SocketListener listener(APP_PORT);
    QSignalSpy links(&listener, &SocketListener::new_url_received);
    listener.start();
    // Listening once a connection is taken (the listener ignores an empty one).
    QTRY_VERIFY_WITH_TIMEOUT(
        HandoffConnection().connect_to(APP_PORT, 500, nullptr) == ConnectResult::connected, 10000);

    QTemporaryDir data;
    QProcess orvane;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", QDir::toNativeSeparators(data.path()));
    orvane.setProcessEnvironment(env);
    orvane.start(QDir(QCoreApplication::applicationDirPath()).filePath(executable_file_name("orvane")),
                 arguments);
    QVERIFY(orvane.waitForFinished(60000));
    QCOMPARE(orvane.exitStatus(), QProcess::NormalExit);
    QVERIFY2(orvane.exitCode() == exit_code, orvane.readAllStandardError().constData());
    if (received.isNull()) {
        QTest::qWait(300);
        QCOMPARE(links.count(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(links.count(), 1, 5000);
        QCOMPARE(links.at(0).at(0).toString(), received);
    }
    listener.stop();
    listener.wait();
}

QTEST_GUILESS_MAIN(TestSecondStart)
#include "test_second_start.moc"
