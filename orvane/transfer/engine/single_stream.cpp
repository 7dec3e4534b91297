/*
 * Downloads a URL over one connection into a ".part0" file beside the final path, then renames it
 * and reports the size found on disk. The arriving data drives the work: the first block triggers
 * begin_body, which checks the headers and opens the writer, and each block then goes through
 * write_blocks. The loop makes one request per turn and comes round again only to resume, keeping
 * the open writer, the received count and what the first answer said about ranges. HttpFailure and
 * DiskFailure leave the loop as DownloadError.
 */
#include "orvane/transfer/engine/download_engine_internal.h"

#include "common/app_paths.h"
#include "orvane/transfer/engine/file_system.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace orvane {
namespace engine_internal {

// One stream into part 0, renamed to the final name only once complete. After a
// pause the server may have dropped, the rest is asked for by range when the
// server offers ranges.
DownloadResult single_stream(const std::string &url, const std::filesystem::path &final_path,
                             const std::string &name, const std::optional<std::string> &probe_length,
                             const ProgressCallback &progress_callback, const SizeCallback &size_callback,
                             const RequestCredentials &credentials, const std::atomic<bool> *stop) {
    std::int64_t expected = -1; // the announced size, -1 when unknown
    if (probe_length && !probe_length->empty()) {
        expected = parse_size(*probe_length);
        if (size_callback) size_callback(expected);
    }
    const std::string part_path = utf8_from_path(final_path) + ".part0";
    std::int64_t received = 0;
    bool length_of_its_own = false, resumable = false, resumed = false;
    std::string resume_url, validator;
    try {
        FileWriter writer;
        for (;;) {
            HttpRequest request(resumed ? resume_url : url, time_outs().request);
            request.set_stop_flag(stop);
            // A resume goes straight to the address the first request ended at. If redirects led
            // to another origin, the headers meant for the first host must not go along.
            request.set_credentials(
                resumed && !same_origin(url, resume_url) ? without_host_headers(credentials) : credentials);
            const std::int64_t from = received;
            if (resumed) {
                // The end of the range is inclusive: with 1000 bytes expected and 400 received
                // this asks for 400 to 999. An unknown size passes -1 as the end.
                request.add_header(range_header(from, expected < 0 ? -1 : expected - 1));
                if (!validator.empty()) request.add_header("If-Range: " + validator);
            }
            // Both flags start anew with each request, so every answer has its headers checked
            // once, and only a hold during this request can justify a resume.
            bool answered = false, held = false;
            const auto begin_body = [&] {
                answered = true;
                // The writer is already open and holds the first bytes, so a resumed answer is
                // only checked against the requested range. Going on from here would open the part
                // file again.
                if (resumed) {
                    check_range_answer(request, from, expected < 0 ? -1 : expected - 1, expected);
                    return;
                }
                const auto length = request.header("Content-Length");
                length_of_its_own = length && !length->empty();
                // The probe's size was already reported, so size_callback runs again only when the
                // answer's own length differs or there was no probe length.
                if (length_of_its_own && (!probe_length || *length != *probe_length)) {
                    expected = parse_size(*length);
                    if (size_callback) size_callback(expected);
                }
                resumable = offers_ranges(request);
                validator = range_validator(request);
                resume_url = request.effective_url();
                check_free_space(final_path.parent_path(), expected);
                try {
                    writer.open(part_path);
                } catch (const std::runtime_error &e) {
                    throw DownloadError(e.what());
                }
            };
            request.on_data = [&](const char *data, std::size_t length) {
                if (!answered) begin_body();
                write_blocks(writer, data, length, received, progress_callback, held);
            };
            try {
                request.perform();
            } catch (const AnswerRefused &) {
                throw;
            } catch (const HttpFailure &) {
                if (stop && *stop) throw DownloadError(DOWNLOAD_STOPPED);
                // A failure is final unless this request was held, the server offers ranges and
                // bytes may still be missing. Since held begins as false, a resumed request that
                // breaks without a new hold ends the download instead of looping.
                if (!held || !resumable || (expected >= 0 && received >= expected)) throw;
                resumed = true;
                continue;
            }
            // An empty body never calls on_data. The headers still need their check, and the
            // rename below needs a part file to exist.
            if (!answered) begin_body();
            break;
        }
        writer.close();
    } catch (const HttpFailure &e) {
        throw DownloadError(e.what());
    } catch (const DiskFailure &e) {
        throw DownloadError(e.what());
    }
    // Without a length of its own the answer may end early and look complete.
    if (!length_of_its_own && expected >= 0 && received < expected)
        throw DownloadError("Network error: the server sent " + std::to_string(received) + " of the " +
                            std::to_string(expected) + " bytes announced");
    if (!fs::replace(part_path, utf8_from_path(final_path)))
        throw DownloadError(system_text(errno) + ": " + utf8_from_path(final_path));
    std::error_code ec;
    const auto size = std::filesystem::file_size(final_path, ec);
    if (ec) throw DownloadError(ec.message() + ": " + utf8_from_path(final_path));
    return {name, static_cast<std::int64_t>(size), false};
}

} // namespace engine_internal
} // namespace orvane
