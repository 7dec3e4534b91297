// The browser's native-messaging host: one message in, one link handed to
// Orvane (over the hand-off port, or by starting it), exit status 0 always.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "common/handoff.h"
#include "navolet/host_log.h"
#include "navolet/host_message.h"
#include "navolet/orvane_start.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

using namespace navolet;

namespace {

inline constexpr int FORWARD_TIMEOUT_MS = 500;

struct Failed {
    HostFailure kind;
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

nlohmann::json read_message_from_chrome() {
    write_log("Attempting to read message from Chrome.");
    const std::string prefix = read_stdin(4);
    if (prefix.empty()) {
        write_log("No message length received. Exiting.");
        std::exit(0);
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

void run() {
    const TakenLink taken = take_link(read_message_from_chrome());
    if (taken.failure) throw Failed{*taken.failure};
    write_log(taken.has_link ? "URL received." : "Message has no URL.");

    std::optional<std::string> link;
    if (taken.has_link) {
        // Only a string can be a link; the listener would drop anything else.
        if (!taken.link.is_string()) throw Failed{HostFailure::link_not_a_string};
        link = taken.link.get<std::string>();
        // The listener reads one block of the limit and would drop a longer
        // message, and a started Orvane refuses such a link too.
        const std::string message = orvane::handoff_message(*link);
        if (!orvane::handoff_size_error(message).empty()) throw Failed{HostFailure::link_too_long};
        if (try_send_to_running_instance(message)) return;
    }

    const std::filesystem::path orvane = orvane_executable();
    std::error_code ec;
    if (orvane.empty() || !std::filesystem::exists(orvane, ec)) {
        if (const auto shown = path_for_log(orvane))
            write_log("Error: Main application not found at " + *shown);
        return;
    }
    if (link && link->find('\0') != std::string::npos) throw Failed{HostFailure::link_holds_nul};
    if (!start_orvane(orvane, link)) throw Failed{HostFailure::process_start_failed};
    write_log("Successfully launched main application.");
}

} // namespace

int main() {
#ifdef _WIN32
    // Text mode would end the input at a 0x1A byte and rewrite line ends.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    remove_old_log();
    write_log("Native host started.");
    try {
        run();
    } catch (const Failed &f) {
        write_log(std::string("An error occurred: ") + failure_name(f.kind));
    } catch (const std::bad_alloc &) {
        write_log("An error occurred: out of memory");
    } catch (...) {
        write_log(std::string("An error occurred: ") + failure_name(HostFailure::unexpected));
    }
    return 0;
}
