/*
 * Table tests for the functions that turn byte counts, rates, durations and time stamps into short
 * display texts. QtTest runs a _data slot first and then calls the slot of the same name once for
 * each row. Many rows sit just beside a unit border or on an exact half, where rounding decides
 * both the digits and whether the value carries into the next unit. No window is involved, so the
 * program runs without a GUI application.
 */
#include <QtTest>

#include "orvane/i18n/translations.h"
#include "orvane/state/cell_texts.h"

using namespace orvane;

class TestCellTexts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sizes_data();
    void sizes();
    void speeds_data();
    void speeds();
    void times_data();
    void times();
    void dates_data();
    void dates();
    void status_speeds_data();
    void status_speeds();
};

void TestCellTexts::sizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0.00 MB";
    QTest::newRow("5000 bytes still MB") << qint64(5000) << "0.00 MB";
    QTest::newRow("one MiB") << qint64(1048576) << "1.00 MB";
    // 5242 / 1048576 is 0.004999..., just under half of a hundredth, so it rounds down; 5243 would
    // be just over it.
    QTest::newRow("half of a hundredth rounds on the binary value") << qint64(5242) << "0.00 MB";
    // Sizes have no larger unit than MB: 5368709120 / 1048576 = 5120.
    QTest::newRow("5 GiB") << qint64(5368709120LL) << "5120.00 MB";
    QTest::newRow("1.5 MiB") << qint64(1572864) << "1.50 MB";
    QTest::newRow("negative is no size") << qint64(-1) << "--";
    // This value has no positive counterpart in 64 bits, so a size check that negates its input
    // would overflow.
    QTest::newRow("below the smallest") << qint64(INT64_MIN) << "--";
}

void TestCellTexts::sizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(size_text(bytes), text);
}

void TestCellTexts::speeds_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");
    QTest::newRow("512 B/s") << 512.0 << "512.0 B/s";
    QTest::newRow("just below KB") << 1023.9 << "1023.9 B/s";
    QTest::newRow("1024 is KB") << 1024.0 << "1.0 KB/s";
    // 1048575 / 1024 is 1023.999, which rounds to 1024.0 at one decimal. The unit therefore has to
    // be chosen by the rounded value, or this would read "1024.0 KB/s".
    QTest::newRow("just below MB carries into MB") << 1048575.0 << "1.0 MB/s";
    QTest::newRow("just below KB, rounding to 1024.0, carries") << 1023.96 << "1.0 KB/s";
    QTest::newRow("1023.9 KB stays") << 1023.94 * 1024 << "1023.9 KB/s";
    QTest::newRow("1048576 is MB") << 1048576.0 << "1.0 MB/s";
    QTest::newRow("zero") << 0.0 << "0.0 B/s";
    // 0.25 is exact in binary and thus a true tie between 0.2 and 0.3; the even digit wins.
    QTest::newRow("half to even in one decimal") << 0.25 << "0.2 B/s";
}

void TestCellTexts::speeds() {
    QFETCH(double, rate);
    QFETCH(QString, text);
    QCOMPARE(speed_text(rate), text);
}

void TestCellTexts::times_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("0.5 to even is 0") << 0.5 << "0s";
    QTest::newRow("2.5 to even is 2") << 2.5 << "2s";
    QTest::newRow("3.5 to even is 4") << 3.5 << "4s";
    QTest::newRow("59.4") << 59.4 << "59s";
    QTest::newRow("60") << 60.0 << "1m 0s";
    QTest::newRow("90") << 90.0 << "1m 30s";
    // One minute leaves 2.5 seconds, a tie that goes to the even 2.
    QTest::newRow("rest half to even") << 62.5 << "1m 2s";
    QTest::newRow("3599") << 3599.0 << "59m 59s";
    QTest::newRow("3600") << 3600.0 << "1h 0m";
    QTest::newRow("3660") << 3660.0 << "1h 1m";
    // 3750 seconds are one hour and 150 seconds, or 2.5 minutes, which goes to the even 2.
    QTest::newRow("minutes half to even") << 3600.0 + 150 << "1h 2m";
    QTest::newRow("a day") << 86400.0 << "24h 0m";
    // The rest of 59.5 seconds rounds to 60, which must not show as "1m 60s".
    QTest::newRow("seconds that round to 60 carry") << 119.5 << "2m 0s";
    QTest::newRow("carry into the hour") << 3599.5 << "1h 0m";
    // 7170 seconds are one hour and 59.5 minutes; the minutes round to 60 and become the second
    // hour.
    QTest::newRow("minutes that round to 60 carry") << 7170.0 << "2h 0m";
    QTest::newRow("119.4 keeps its minute") << 119.4 << "1m 59s";
}

void TestCellTexts::times() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(time_text(seconds), text);
}

void TestCellTexts::dates_data() {
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("text");
    // The current day is passed in, so the results do not depend on the clock of the machine.
    const QDate day(2026, 12, 20);
    QTest::newRow("absent") << "" << false << day << "N/A";
    QTest::newRow("empty") << "" << true << day << "N/A";
    QTest::newRow("garbage") << "yesterday at noon" << true << day << "N/A";
    QTest::newRow("impossible date") << "2026-02-30T10:00:00" << true << day << "N/A";
    QTest::newRow("impossible time") << "2026-12-20T25:00:00" << true << day << "N/A";
    // Seconds and their fraction are cut off, not rounded; rounding would push this stamp into the
    // next day.
    QTest::newRow("today with micros") << "2026-12-20T23:59:59.999999" << true << day << "Today 23:59";
    QTest::newRow("today without micros") << "2026-12-20T00:00:00" << true << day << "Today 00:00";
    // Calendar days count, not elapsed hours: with the day moved on by one, a stamp from minutes
    // before midnight is already yesterday's.
    QTest::newRow("a minute before midnight, seen after it")
        << "2026-12-20T23:59:00" << true << day.addDays(1) << "Yesterday 23:59";
    QTest::newRow("two days back is a date")
        << "2026-12-19T23:59:00" << true << day.addDays(1) << "19 Dec 23:59";
    // A coming day gets the plain date form, and the year is not shown even when it differs.
    QTest::newRow("future") << "2027-01-05T08:05:00" << true << day << "05 Jan 08:05";
    QTest::newRow("across the year") << "2026-12-31T12:00:00" << true << QDate(2027, 1, 1)
                                     << "Yesterday 12:00";
    QTest::newRow("date only") << "2026-03-04" << true << day << "04 Mar 00:00";
}

void TestCellTexts::dates() {
    QFETCH(QString, stamp);
    QFETCH(bool, present);
    QFETCH(QDate, today);
    QFETCH(QString, text);
    QCOMPARE(date_text(present ? std::optional<QString>(stamp) : std::nullopt, today), text);
}

void TestCellTexts::status_speeds_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");
    // Unlike speed_text, which gives "512.0 B/s" here, the status form starts at KB/s: 512 / 1024
    // = 0.5.
    QTest::newRow("below 1 KB/s is a fraction") << 512.0 << "0.5 KB/s";
    QTest::newRow("KB") << 2048.0 << "2.0 KB/s";
    QTest::newRow("MB") << 3.0 * 1048576 << "3.0 MB/s";
    QTest::newRow("just below MB carries into MB") << 1048575.0 << "1.0 MB/s";
}

void TestCellTexts::status_speeds() {
    QFETCH(double, rate);
    QFETCH(QString, text);
    QCOMPARE(status_speed_text(rate), text);
}

QTEST_GUILESS_MAIN(TestCellTexts)
#include "test_cell_texts.moc"
