// The shared speed limit's arithmetic on a clock of the test's own: connections
// that read as fast as they are let through, limits that change while blocks wait.
#include "orvane/transfer/engine/rate_limiter.h"

#include <QTest>
#include <algorithm>
#include <queue>
#include <vector>

using namespace orvane;

namespace {

constexpr std::int64_t BLOCK = 8192;

struct FakeClock {
    double now = 1000;
    RateLimiter::Clock clock() {
        return [this] { return now; };
    }
};

// Connections whose next block arrives the moment the last one passed: the
// bytes that have passed by `seconds`, or -1 when a block was held past the
// time it was told. Events run in time order, so the clock only goes forward.
double bytes_passed(RateLimiter &limiter, FakeClock &clock, int connections, double seconds) {
    struct Event {
        double at;
        bool passes; // else: takes its next block
        RateLimiter::Ticket ticket;
        bool operator>(const Event &other) const { return at > other.at; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    const double end = clock.now + seconds;
    for (int c = 0; c < connections; ++c)
        events.push({clock.now, false, {}});
    double passed = 0;
    while (!events.empty()) {
        Event event = events.top();
        events.pop();
        if (event.at > end) continue;
        clock.now = event.at;
        if (!event.passes) {
            const RateLimiter::Ticket ticket = limiter.take(BLOCK);
            events.push({event.at + limiter.wait_for(ticket), true, ticket});
            continue;
        }
        if (limiter.wait_for(event.ticket) > 1e-9) return -1;
        passed += BLOCK;
        events.push({event.at, false, {}});
    }
    return passed;
}

} // namespace

class TestRateLimiter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void connections_together_keep_to_the_limit_data();
    void connections_together_keep_to_the_limit();
    void idle_time_saves_no_burst();
    void change_reaches_waiting_blocks_data();
    void change_reaches_waiting_blocks();
    void blocks_from_before_a_limit_pass();
    void charged_bytes_move_later_blocks_back();
    void without_limit_nothing_waits();
    void pass_ends_when_stopped();
};

void TestRateLimiter::connections_together_keep_to_the_limit_data() {
    QTest::addColumn<std::int64_t>("limit"); // bytes per second
    QTest::addColumn<int>("connections");
    QTest::newRow("one connection") << std::int64_t(100 * 1024) << 1;
    QTest::newRow("3 downloads of 4 connections") << std::int64_t(2000 * 1024) << 12;
    QTest::newRow("64 connections at 1 KB/s") << std::int64_t(1024) << 64;
    QTest::newRow("10 MB/s over 8") << std::int64_t(10 * 1024 * 1024) << 8;
}

void TestRateLimiter::connections_together_keep_to_the_limit() {
    QFETCH(std::int64_t, limit);
    QFETCH(int, connections);
    FakeClock clock;
    RateLimiter limiter(clock.clock());
    limiter.set_limit(limit);
    constexpr double SECONDS = 10;
    const double passed = bytes_passed(limiter, clock, connections, SECONDS);
    QVERIFY2(passed >= 0, "a block was told to wait past its own time");
    // At most what the limit allows plus the burst; at least that less the
    // blocks still waiting at the end.
    const double allowed = double(limit) * SECONDS;
    const double burst =
        std::max(double(RateLimiter::BURST_BYTES), double(limit) * RateLimiter::BURST_SECONDS);
    QVERIFY2(passed <= allowed + burst + BLOCK, qPrintable(QString::number(passed / allowed)));
    QVERIFY2(passed >= allowed - double(connections + 1) * BLOCK,
             qPrintable(QString::number(passed / allowed)));
}

void TestRateLimiter::idle_time_saves_no_burst() {
    FakeClock clock;
    RateLimiter limiter(clock.clock());
    const std::int64_t limit = 10 * 1024 * 1024;
    limiter.set_limit(limit);
    clock.now += 600; // ten minutes of nothing
    double at_once = 0;
    while (limiter.wait_for(limiter.take(BLOCK)) == 0)
        at_once += BLOCK;
    QVERIFY2(at_once <= double(limit) * RateLimiter::BURST_SECONDS + BLOCK,
             qPrintable(QString::number(at_once)));
}

void TestRateLimiter::change_reaches_waiting_blocks_data() {
    QTest::addColumn<std::int64_t>("from");
    QTest::addColumn<std::int64_t>("to");
    QTest::addColumn<double>("wait_after"); // seconds left for the last block
    // 40 blocks booked at once: the last waits for the other 39 and itself.
    const double booked = 40.0 * BLOCK;
    QTest::newRow("raised") << std::int64_t(1024) << std::int64_t(1024 * 1024) << booked / (1024 * 1024);
    QTest::newRow("lowered") << std::int64_t(1024 * 1024) << std::int64_t(1024) << booked / 1024;
    QTest::newRow("lifted") << std::int64_t(1024) << std::int64_t(0) << 0.0;
}

void TestRateLimiter::change_reaches_waiting_blocks() {
    QFETCH(std::int64_t, from);
    QFETCH(std::int64_t, to);
    QFETCH(double, wait_after);
    FakeClock clock;
    RateLimiter limiter(clock.clock());
    limiter.set_limit(from);
    RateLimiter::Ticket last;
    for (int i = 0; i < 40; ++i)
        last = limiter.take(BLOCK);
    limiter.set_limit(to);
    QVERIFY2(qAbs(limiter.wait_for(last) - wait_after) < 1e-6,
             qPrintable(QString::number(limiter.wait_for(last))));
    QCOMPARE(limiter.limit(), to);
}

void TestRateLimiter::blocks_from_before_a_limit_pass() {
    FakeClock clock;
    RateLimiter limiter(clock.clock());
    const RateLimiter::Ticket unlimited = limiter.take(1 << 30);
    limiter.set_limit(1024);
    QCOMPARE(limiter.wait_for(unlimited), 0.0);
    // Nor does a block booked under a limit since lifted and set again.
    RateLimiter::Ticket booked;
    for (int i = 0; i < 10; ++i)
        booked = limiter.take(BLOCK);
    QVERIFY(limiter.wait_for(booked) > 0);
    limiter.set_limit(0);
    limiter.set_limit(1024);
    QCOMPARE(limiter.wait_for(booked), 0.0);
}

void TestRateLimiter::charged_bytes_move_later_blocks_back() {
    FakeClock clock;
    RateLimiter limiter(clock.clock());
    limiter.set_limit(100000);
    clock.now += 1;
    limiter.charge(100000 + RateLimiter::BURST_BYTES); // a second's worth beyond the burst
    const double wait = limiter.wait_for(limiter.take(BLOCK));
    QVERIFY2(qAbs(wait - (1.0 + double(BLOCK) / 100000)) < 1e-6, qPrintable(QString::number(wait)));
}

void TestRateLimiter::without_limit_nothing_waits() {
    FakeClock clock;
    RateLimiter limiter(clock.clock());
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(limiter.wait_for(limiter.take(BLOCK)), 0.0);
    limiter.set_limit(-5); // read as none
    QCOMPARE(limiter.limit(), std::int64_t(0));
    QCOMPARE(limiter.wait_for(limiter.take(1 << 30)), 0.0);
}

// A deleted download's connection does not sit out its turn.
void TestRateLimiter::pass_ends_when_stopped() {
    RateLimiter limiter;
    limiter.set_limit(1);
    int looks = 0;
    limiter.pass(
        1 << 20, [&] { return ++looks >= 3; }, 0.01);
    QCOMPARE(looks, 3);
}

QTEST_GUILESS_MAIN(TestRateLimiter)
#include "test_rate_limiter.moc"
