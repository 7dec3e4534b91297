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

#include "common/handoff.h"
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
inline constexpr int STARTED_LISTENER_POLL_MS = 20;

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

bool try_send_to_running_instance(const std::string &message) {
    orvane::HandoffConnection connection;
    if (connection.connect_to(orvane::APP_PORT, FORWARD_TIMEOUT_MS, nullptr) !=
        orvane::ConnectResult::connected)
        return false;
    if (!connection.send_all(message, FORWARD_TIMEOUT_MS, nullptr)) return false;
    write_log("URL sent to already-running instance via socket.");
    return true;
}

bool orvane_answers() {
    orvane::HandoffConnection connection;
    return connection.connect_to(orvane::APP_PORT, FORWARD_TIMEOUT_MS, nullptr) ==
           orvane::ConnectResult::connected;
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

void launch(const std::filesystem::path &orvane, const std::optional<std::string> &link) {
    if (!start_orvane(orvane, link)) throw Failed{HostFailure::process_start_failed};
    write_log("Successfully launched main application.");
}

// Returns once the link was delivered; every other end is a Failed.
void run(const nlohmann::json &message) {
    const TakenLink taken = take_link(message);
    if (taken.failure) throw Failed{*taken.failure};
    write_log(taken.has_link ? "URL received." : "Message has no URL.");
    if (!taken.has_link) {
        // Opens Orvane as asked, but nothing was handed over.
        launch(located_orvane(), std::nullopt);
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
    if (!link_fits && (!credentials->cookies.empty() || orvane_answers()))
        throw Failed{HostFailure::link_too_long};
    if (link_fits && try_send_to_running_instance(message_out)) return;

    const std::filesystem::path orvane = located_orvane();
    if (!link_fits || credentials->empty()) {
        launch(orvane, link);
        return;
    }
    // The credentials never go on a command line: the new Orvane starts
    // empty and gets the whole message over the port once it listens.
    launch(orvane, std::nullopt);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(STARTED_LISTENER_WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (try_send_to_running_instance(message_out)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(STARTED_LISTENER_POLL_MS));
    }
    throw Failed{HostFailure::main_application_not_listening};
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
