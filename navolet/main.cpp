// The browser's native-messaging host: one message in, one link handed to
// Orvane (over the hand-off port, or by starting it), one reply out saying
// whether it arrived, exit status 0 always.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/app_paths.h"
#include "common/handoff.h"
#include "common/instance_lock.h"
#include "navolet/host_log.h"
#include "navolet/host_message.h"
#include "navolet/orvane_start.h"
#include "navolet/standard_streams.h"

using namespace navolet;

namespace {

inline constexpr int FORWARD_TIMEOUT_MS = 500;
// How long a started Orvane has to open its listener when the credentials
// must reach it over the port.
inline constexpr int STARTED_LISTENER_WAIT_MS = 10000;
// How long a running Orvane has to answer: one that has just begun may still
// be reading a long history.
inline constexpr int OWNER_WAIT_MS = 10000;
// A started Orvane that finds another owner waits as long for that one.
inline constexpr int STARTED_ORVANE_WAIT_MS = OWNER_WAIT_MS + 5000;
inline constexpr int START_LOCK_WAIT_MS = STARTED_ORVANE_WAIT_MS + 5000;
inline constexpr int POLL_MS = 20;
inline constexpr int MAX_START_ATTEMPTS = 3;

struct Failed {
    HostFailure kind;
    bool logged = false; // its own line is in the log already
};

// Up to `limit` bytes, waiting until they have arrived or the input has ended.
std::string read_stdin(std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof buf, limit - out.size());
        const std::size_t got = std::fread(buf, 1, want, stdin);
        out.append(buf, got);
        if (got < want) break;
    }
    return out;
}

std::string read_message_from_chrome_body(std::int32_t length) {
    const auto limit = body_read_limit(length);
    if (!limit) throw Failed{HostFailure::invalid_length};
    std::string body = read_stdin(*limit);
    if (!body_fits(length, body.size())) throw Failed{HostFailure::invalid_length};
    return body;
}

// Nothing when standard input was empty: there is no message to answer.
std::optional<nlohmann::json> read_message_from_chrome() {
    write_log("Attempting to read message from Chrome.");
    const std::string prefix = read_stdin(4);
    if (prefix.empty()) {
        write_log("No message length received. Exiting.");
        return std::nullopt;
    }
    const auto length = decode_length(prefix);
    if (!length) throw Failed{HostFailure::invalid_length_prefix};
    write_log("Message length: " + std::to_string(*length));
    ParsedBody parsed = parse_body(read_message_from_chrome_body(*length));
    if (parsed.failure) throw Failed{*parsed.failure};
    return std::move(parsed.value);
}

// One attempt over the port: true once Orvane has acknowledged the message,
// false when nothing was written (nobody of this user answers, or not in
// time). A message written but not acknowledged ends the run: it may still be
// taken, and sending it again could download the link twice.
bool try_send_to_running_instance(const std::string &message) {
    orvane::HandoffConnection connection;
    if (connection.connect_to(orvane::APP_PORT, FORWARD_TIMEOUT_MS, nullptr) !=
        orvane::ConnectResult::connected)
        return false;
    switch (connection.send_message(message, FORWARD_TIMEOUT_MS, nullptr)) {
    case orvane::SendResult::acknowledged:
        write_log("URL sent to already-running instance via socket.");
        return true;
    case orvane::SendResult::not_sent:
        return false;
    case orvane::SendResult::unconfirmed:
        break;
    }
    throw Failed{HostFailure::not_acknowledged};
}

bool orvane_answers() {
    orvane::HandoffConnection connection;
    return connection.connect_to(orvane::APP_PORT, FORWARD_TIMEOUT_MS, nullptr) ==
           orvane::ConnectResult::connected;
}

// Whether an Orvane of this user owns its history: the port alone cannot
// tell, as another user may hold it.
bool orvane_runs() {
    return orvane::lock_holder(orvane::lock_path(orvane::app_data_path(), orvane::INSTANCE_LOCK_NAME)).held;
}

std::filesystem::path located_orvane() {
    const std::filesystem::path orvane = orvane_executable();
    std::error_code ec;
    if (orvane.empty() || !std::filesystem::exists(orvane, ec)) {
        if (const auto shown = path_for_log(orvane))
            write_log("Error: Main application not found at " + *shown);
        throw Failed{HostFailure::main_application_not_found, true};
    }
    return orvane;
}

void launch(const std::filesystem::path &orvane, const std::optional<std::string> &link,
            StartedOrvane *started = nullptr) {
    if (!start_orvane(orvane, link, nullptr, started)) throw Failed{HostFailure::process_start_failed};
    write_log("Successfully launched main application.");
}

void wait_a_moment() {
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
}

// A started Orvane has the link from its command line once it owns the
// history, or once it has handed the link to the owner and ended well.
void wait_until_started_has_the_link(StartedOrvane &started) {
    const std::string owner_lock = orvane::lock_path(orvane::app_data_path(), orvane::INSTANCE_LOCK_NAME);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(STARTED_ORVANE_WAIT_MS);
    for (;;) {
        const orvane::LockHolder holder = orvane::lock_holder(owner_lock);
        if (holder.held && holder.pid == started.pid()) return;
        if (const auto status = started.exit_status()) {
            if (*status == 0) return;
            throw Failed{HostFailure::main_application_ended};
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw Failed{HostFailure::main_application_not_started};
        wait_a_moment();
    }
}

// Starts Orvane, one navolet at a time, and gives it the link. False, having
// started nothing, when an Orvane owns the history by then: the link is that
// one's.
bool start_and_deliver(const std::string &link, const std::string &message, bool link_fits, bool plain) {
    // Held until the started Orvane has the link, so that a navolet of a link
    // clicked at the same time finds that Orvane rather than start another.
    // One that cannot be had starts all the same: a second Orvane hands its
    // link to the first by itself.
    orvane::InstanceLock starting;
    const std::string start_lock = orvane::lock_path(orvane::app_data_path(), orvane::START_LOCK_NAME);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_LOCK_WAIT_MS);
    while (starting.take(start_lock) == orvane::LockResult::held && std::chrono::steady_clock::now() < until)
        wait_a_moment();
    if (orvane_runs()) return false;

    const std::filesystem::path orvane = located_orvane();
    if (!link_fits || plain) {
        StartedOrvane started;
        launch(orvane, link, &started);
        wait_until_started_has_the_link(started);
        return true;
    }
    // The credentials never go on a command line: the new Orvane starts
    // empty and gets the whole message over the port once it listens.
    launch(orvane, std::nullopt);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(STARTED_LISTENER_WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (try_send_to_running_instance(message)) return true;
        wait_a_moment();
    }
    throw Failed{HostFailure::main_application_not_listening};
}

// Returns once the link was delivered; every other end is a Failed.
void run(const nlohmann::json &message) {
    const TakenLink taken = take_link(message);
    if (taken.failure) throw Failed{*taken.failure};
    write_log(taken.has_link ? "URL received." : "Message has no URL.");
    if (!taken.has_link) {
        // Opens Orvane as asked, unless one runs; nothing was handed over.
        if (!orvane_runs()) launch(located_orvane(), std::nullopt);
        throw Failed{HostFailure::no_link, true};
    }
    // Only a string can be a link; the listener would drop anything else.
    if (!taken.link_is_string) throw Failed{HostFailure::link_not_a_string};
    const std::string &link = taken.link;
    if (orvane::link_holds_nul(link)) throw Failed{HostFailure::link_holds_nul};
    const auto credentials = orvane::read_handoff_credentials(message);
    if (!credentials) throw Failed{HostFailure::invalid_credentials};

    // The listener reads one block of the limit and would drop a longer
    // message. A first start takes a link of any length on its command line,
    // but nothing else: a link that needs its cookies never goes that way.
    const bool link_fits = orvane::handoff_size_error(orvane::handoff_message(link)).empty();
    const std::string message_out = orvane::handoff_message(link, *credentials);
    if (link_fits && !orvane::handoff_size_error(message_out).empty())
        throw Failed{HostFailure::request_too_long};
    if (!link_fits && !credentials->cookies.empty()) throw Failed{HostFailure::link_too_long};

    // This user's Orvane gets the link, once it listens, however long another
    // user holds the port: never one Orvane more.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OWNER_WAIT_MS);
    for (int starts = 0;;) {
        if (link_fits && try_send_to_running_instance(message_out)) return;
        if (!orvane_runs() && starts < MAX_START_ATTEMPTS) {
            if (!link_fits && orvane_answers()) throw Failed{HostFailure::link_too_long};
            if (start_and_deliver(link, message_out, link_fits, credentials->empty())) return;
            // Another navolet's Orvane owns the history now; it has just begun.
            ++starts;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OWNER_WAIT_MS);
        } else if (!link_fits) {
            throw Failed{HostFailure::link_too_long};
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw Failed{HostFailure::running_but_not_answering};
        wait_a_moment();
    }
}

void reply(std::optional<HostFailure> failure) {
    const std::string frame = reply_frame(failure);
    std::fwrite(frame.data(), 1, frame.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main() {
    prepare_standard_streams();
    remove_old_log();
    write_log("Native host started.");
    // Every message gets exactly one reply, so that the extension lets the
    // browser's own download go only once the link has arrived.
    std::optional<HostFailure> failure;
    try {
        const std::optional<nlohmann::json> message = read_message_from_chrome();
        if (!message) return 0;
        run(*message);
    } catch (const Failed &f) {
        if (!f.logged) write_log(std::string("An error occurred: ") + failure_name(f.kind));
        failure = f.kind;
    } catch (const std::bad_alloc &) {
        failure = HostFailure::out_of_memory;
        write_log(std::string("An error occurred: ") + failure_name(*failure));
    } catch (...) {
        failure = HostFailure::unexpected;
        write_log(std::string("An error occurred: ") + failure_name(*failure));
    }
    reply(failure);
    return 0;
}
