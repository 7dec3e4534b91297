#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace orvane {

// One budget of bytes per second for every connection that asks it: a token
// bucket in which each block waits its turn in the order it came, so that all
// connections together keep to the limit however many there are. Any thread.
class RateLimiter {
public:
    // Seconds on a clock that never goes back; the steady clock when empty.
    using Clock = std::function<double()>;
    explicit RateLimiter(Clock clock = {});

    // For all callers together; 0 lifts the limit. Holds at once, also for
    // the blocks already waiting.
    void set_limit(std::int64_t bytes_per_second);
    std::int64_t limit() const { return _limit.load(std::memory_order_relaxed); }

    // A block's place in the line, from take().
    struct Ticket {
        double position = 0; // the bytes booked up to and with this block
        bool free = true;    // taken while no limit was set
        unsigned generation = 0;
    };
    // Books a block that has come in. Without a limit this is one atomic load.
    Ticket take(std::int64_t bytes);
    // Books bytes that were limited elsewhere (the media extractor keeps to the
    // limit itself): they only move later blocks back.
    void charge(std::int64_t bytes);
    // Seconds until the ticket's block may pass; 0 when it may now.
    double wait_for(const Ticket &ticket);

    // take() and then sleep until the block may pass, in steps of at most
    // `step_seconds`, or until `stop` says true. Only with the steady clock.
    void pass(std::int64_t bytes, const std::function<bool()> &stop, double step_seconds = 0.1);

    // Credit that may gather while nobody takes: a little more than one block,
    // or a tenth of a second at the limit, whichever is larger.
    static constexpr double BURST_SECONDS = 0.1;
    static constexpr std::int64_t BURST_BYTES = 16384;

private:
    void _refill(double now); // with _mutex held
    double _burst() const;    // with _mutex held

    Clock _clock;
    std::atomic<std::int64_t> _limit{0};
    std::mutex _mutex;
    double _rate = 0;         // bytes per second, as _limit when it was last looked at
    double _taken = 0;        // bytes booked since the limit was set
    double _credit = 0;       // bytes allowed since the limit was set
    double _last = 0;         // clock time of the last refill
    unsigned _generation = 0; // counts the starts from no limit
};

// The one limiter of this process, which every ordinary download asks.
RateLimiter &shared_rate_limiter();

} // namespace orvane
