#include "orvane/transfer/engine/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace orvane {

namespace {
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

RateLimiter::RateLimiter(Clock clock)
    : _clock(clock ? std::move(clock) : Clock(steady_seconds)) {}

double RateLimiter::_burst() const {
    return std::max(double(BURST_BYTES), _rate * BURST_SECONDS);
}

void RateLimiter::_refill(double now) {
    if (now > _last) {
        _credit += _rate * (now - _last);
        _last = now;
    }
    // Idle time does not save up for a burst later.
    _credit = std::min(_credit, _taken + _burst());
}

void RateLimiter::set_limit(std::int64_t bytes_per_second) {
    bytes_per_second = std::max<std::int64_t>(0, bytes_per_second);
    const std::lock_guard lock(_mutex);
    if (double(bytes_per_second) == _rate) return;
    const double now = _clock();
    if (_rate > 0 && bytes_per_second > 0) {
        // What was allowed so far at the old rate stays allowed; the waiting
        // blocks go on from there at the new one.
        _refill(now);
    } else {
        // From or to no limit: a fresh start, and no ticket of before counts.
        _taken = 0;
        _credit = 0;
        ++_generation;
    }
    _rate = double(bytes_per_second);
    _last = now;
    _limit.store(bytes_per_second, std::memory_order_relaxed);
}

RateLimiter::Ticket RateLimiter::take(std::int64_t bytes) {
    if (_limit.load(std::memory_order_relaxed) == 0) return {};
    const std::lock_guard lock(_mutex);
    if (_rate <= 0) return {};
    _refill(_clock());
    _taken += double(std::max<std::int64_t>(0, bytes));
    return {_taken, false, _generation};
}

void RateLimiter::charge(std::int64_t bytes) {
    (void)take(bytes);
}

double RateLimiter::wait_for(const Ticket &ticket) {
    if (ticket.free || _limit.load(std::memory_order_relaxed) == 0) return 0;
    const std::lock_guard lock(_mutex);
    if (_rate <= 0 || ticket.generation != _generation) return 0;
    _refill(_clock());
    if (_credit >= ticket.position) return 0;
    return (ticket.position - _credit) / _rate;
}

void RateLimiter::pass(std::int64_t bytes, const std::function<bool()> &stop, double step_seconds) {
    const Ticket ticket = take(bytes);
    for (;;) {
        const double wait = wait_for(ticket);
        if (wait <= 0 || (stop && stop())) return;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, step_seconds)));
    }
}

RateLimiter &shared_rate_limiter() {
    static RateLimiter limiter;
    return limiter;
}

} // namespace orvane
