// Version comparison, manifest reading and the ping body: plain functions.
#include "orvane/update/update_manifest.h"

#include <QTest>

using namespace orvane;

// Qt Test runs each name_data slot first to build a table, then calls the slot of that name once
// per row. QFETCH finds a column by name and type at run time, so renaming a column in one place
// compiles but stops the test run.
class TestUpdateLogic : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void is_newer_data();
    void is_newer();
    void manifest_data();
    void manifest();
    void ping_body_bytes_data();
    void ping_body_bytes();
    void ping_lang_data();
    void ping_lang();
};

// The rows describe a comparison of dot-separated whole numbers from left to right, where the
// first difference decides. An unreadable version on either side gives false, however large the
// other parts are.
void TestUpdateLogic::is_newer_data() {
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("newer");
    QTest::newRow("equal") << "2.5.1"
                           << "2.5.1" << false;
    QTest::newRow("patch") << "2.5.2"
                           << "2.5.1" << true;
    QTest::newRow("shorter but larger") << "2.6"
                                        << "2.5.1" << true;
    QTest::newRow("major only") << "3"
                                << "2.5.1" << true;
    QTest::newRow("older") << "2.5.0"
                           << "2.5.1" << false;
    // The second parts decide: 10 beats 9 as a number, while as text "10" would sort before "9".
    QTest::newRow("numbers, not text: 2.10 > 2.9.9") << "2.10"
                                                     << "2.9.9" << true;
    // With the first three parts equal, the longer version wins even though its extra part is 0.
    // The next row is the mirror case: 2.5 is a mere beginning of 2.5.1 and loses.
    QTest::newRow("longer with zero is newer") << "2.5.1.0"
                                               << "2.5.1" << true;
    QTest::newRow("shorter with equal start is not") << "2.5"
                                                     << "2.5.1" << false;
    // Its second part, 6 against 5, would already win, so false shows that the whole version has
    // to be readable before any part counts.
    QTest::newRow("suffix is not a number") << "2.6.0-beta"
                                            << "2.5.1" << false;
    QTest::newRow("empty") << ""
                           << "2.5.1" << false;
    QTest::newRow("empty part") << "2..6"
                                << "2.5.1" << false;
    QTest::newRow("trailing dot") << "3."
                                  << "2.5.1" << false;
    QTest::newRow("blanks around the digits") << " 2 . 6"
                                              << "2.5.1" << true;
    QTest::newRow("tab and newline are blanks") << "\t3\n"
                                                << "2.5.1" << true;
    QTest::newRow("plus sign") << "+3"
                               << "2.5.1" << true;
    QTest::newRow("minus sign") << "2.-6"
                                << "2.5.1" << false;
    // A sign has to touch its digits: "+3" above is a number, "+ 3" is not, although blanks around
    // a whole part are accepted.
    QTest::newRow("blank between sign and digits") << "+ 3"
                                                   << "2.5.1" << false;
    QTest::newRow("leading zeros") << "002.005.002"
                                   << "2.5.1" << true;
    QTest::newRow("minus zero equals zero") << "2.5.1.-0"
                                            << "2.5.1.0" << false;
    QTest::newRow("hex is not decimal") << "0x3"
                                        << "2.5.1" << false;
    // The long parts differ in their last digit alone and are far past the 20 digits that 64 bits
    // can hold, so neither a clamped integer nor a double could tell them apart.
    QTest::newRow("huge numbers compare exactly") << "2.99999999999999999999999999999999"
                                                  << "2.99999999999999999999999999999998" << true;
    QTest::newRow("huge but smaller") << "1.99999999999999999999999999"
                                      << "2" << false;
    QTest::newRow("bad current") << "3"
                                 << "x" << false;
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("３") << "2.5.1" << false;
}

void TestUpdateLogic::is_newer() {
    QFETCH(QString, remote);
    QFETCH(QString, current);
    QFETCH(bool, newer);
    QCOMPARE(_is_newer(remote.toStdString(), current.toStdString()), newer);
}

// Rows that announce nothing still fill the last three columns, because Qt Test needs a value for
// each column; manifest() does not read them then.
void TestUpdateLogic::manifest_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("notes");
    QTest::newRow("all three")
        << QByteArray(R"({"version":"2.6.0","download_url":"https://h/i.exe","notes":"<b>x</b>"})") << true
        << "2.6.0"
        << "https://h/i.exe"
        << "<b>x</b>";
    // A missing URL or notes member becomes an empty string and does not stop the announcement.
    // The rows further down with null or an array there show that a wrong type does.
    QTest::newRow("version only") << QByteArray(R"({"version":"3"})") << true << "3"
                                  << ""
                                  << "";
    QTest::newRow("same version") << QByteArray(R"({"version":"2.5.1"})") << false << ""
                                  << ""
                                  << "";
    QTest::newRow("no version") << QByteArray(R"({"download_url":"https://h/i.exe"})") << false << ""
                                << ""
                                << "";
    QTest::newRow("empty object") << QByteArray("{}") << false << ""
                                  << ""
                                  << "";
    QTest::newRow("array") << QByteArray(R"([{"version":"3"}])") << false << ""
                           << ""
                           << "";
    QTest::newRow("not JSON") << QByteArray("<html>3</html>") << false << ""
                              << ""
                              << "";
    // An ordinary literal, since a raw one would keep \xff as four characters. The byte 0xFF
    // occurs in no UTF-8 text, and one in the notes is enough to refuse a good version.
    QTest::newRow("not UTF-8") << QByteArray("{\"version\":\"3\",\"notes\":\"\xff\"}") << false << ""
                               << ""
                               << "";
    QTest::newRow("number version") << QByteArray(R"({"version":3})") << false << ""
                                    << ""
                                    << "";
    QTest::newRow("URL not a string") << QByteArray(R"({"version":"3","download_url":null})") << false << ""
                                      << ""
                                      << "";
    QTest::newRow("notes not a string") << QByteArray(R"({"version":"3","notes":["a"]})") << false << ""
                                        << ""
                                        << "";
    QTest::newRow("other members ignored")
        << QByteArray(R"({"version":"3","extra":{"a":[1,2]}})") << true << "3"
        << ""
        << "";
    QTest::newRow("escaped UTF-8 notes")
        << QByteArray(R"({"version":"3","notes":"caf\u00e9"})") << true << "3"
        << "" << QString::fromUtf8("café");
    // The brackets balance, so depth and not syntax is the reason for the refusal. A reader that
    // recursed once per bracket could run out of stack at 100000 levels.
    QTest::newRow("deep nesting is refused, not parsed")
        << (QByteArray(R"({"version":"3","x":)") + QByteArray(100000, '[') + QByteArray(100000, ']') + "}")
        << false << ""
        << ""
        << "";
    QTest::newRow("trailing garbage") << QByteArray(R"({"version":"3"} x)") << false << ""
                                      << ""
                                      << "";
    // A reader that took the body as a C string would stop at the NUL and see a complete, valid
    // manifest before it. This is why manifest() passes the size along.
    QTest::newRow("a NUL byte, then garbage")
        << (QByteArray(R"({"version":"3"})") + '\0' + "x") << false << ""
        << ""
        << "";
    QTest::newRow("empty body") << QByteArray() << false << ""
                                << ""
                                << "";
}

void TestUpdateLogic::manifest() {
    QFETCH(QByteArray, body);
    QFETCH(bool, announced);
    const auto offer =
        read_update_manifest(std::string_view(body.constData(), std::size_t(body.size())), "2.5.1");
    QCOMPARE(offer.has_value(), announced);
    if (!offer) return;
    QFETCH(QString, version);
    QFETCH(QString, url);
    QFETCH(QString, notes);
    QCOMPARE(QString::fromStdString(offer->version), version);
    QCOMPARE(QString::fromStdString(offer->download_url), url);
    QCOMPARE(QString::fromStdString(offer->notes), notes);
}

// The expected bytes fix the order of the members and the blank after each colon and comma, not
// just the JSON meaning.
void TestUpdateLogic::ping_body_bytes_data() {
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QByteArray>("expected");
    // ping_body_bytes() writes the same id out again, so the two must change together.
    const QByteArray id = "0123456789abcdef0123456789abcdef";
    QTest::newRow("plain") << "Windows 10"
                           << "en_US"
                           << QByteArray(R"({"install_id": ")" + id +
                                         R"(", "version": "2.5.1", "os": "Windows 10", "lang": "en_US"})");
    QTest::newRow("empty values") << ""
                                  << ""
                                  << QByteArray(R"({"install_id": ")" + id +
                                                R"(", "version": "2.5.1", "os": "", "lang": ""})");
    QTest::newRow("non-ASCII as lower-case escapes, past U+FFFF as a pair")
        << QString::fromUtf8("Linux 6.1-é\xF0\x9F\x98\x80") << QString::fromUtf8("tr_TR")
        << QByteArray(R"({"install_id": ")" + id +
                      R"(", "version": "2.5.1", "os": "Linux 6.1-\u00e9\ud83d\ude00", "lang": "tr_TR"})");
    QTest::newRow("quotes, backslash and controls")
        << "a\"b\\c\n\x01"
        << "C"
        << QByteArray(R"({"install_id": ")" + id +
                      R"(", "version": "2.5.1", "os": "a\"b\\c\n\u0001", "lang": "C"})");
}

void TestUpdateLogic::ping_body_bytes() {
    QFETCH(QString, os);
    QFETCH(QString, lang);
    QFETCH(QByteArray, expected);
    const auto body =
        ping_body("0123456789abcdef0123456789abcdef", "2.5.1", os.toStdString(), lang.toStdString());
    QVERIFY(body);
    QCOMPARE(QByteArray::fromStdString(*body), expected);
    // Not valid UTF-8: no body at all rather than a broken one.
    QVERIFY(!ping_body("id", "2.5.1", "bad \xC3", "en_US"));
}

void TestUpdateLogic::ping_lang_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("lang");
    QTest::newRow("ordinary") << "en_US"
                              << "en_US";
    QTest::newRow("long name cut to five") << "sr_Latn_RS"
                                           << "sr_La";
    QTest::newRow("language only") << "de"
                                   << "de";
    // ping_body_bytes_data has a row where "C" goes into the body unchanged, so dropping the C
    // locale is the work of ping_lang() and not of the body.
    QTest::newRow("C locale is none") << "C"
                                      << "";
    QTest::newRow("none") << ""
                          << "";
}

void TestUpdateLogic::ping_lang() {
    QFETCH(QString, locale);
    QFETCH(QString, lang);
    // The slot has the same name as the function under test and hides it inside the class, so the
    // qualified name is required.
    QCOMPARE(QString::fromStdString(orvane::ping_lang(locale.toStdString())), lang);
}

QTEST_GUILESS_MAIN(TestUpdateLogic)
#include "test_update_logic.moc"
