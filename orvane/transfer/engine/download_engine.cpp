#include "orvane/transfer/engine/download_engine.h"

#include "common/app_paths.h"
#include "orvane/transfer/engine/byte_ranges.h"
#include "orvane/transfer/engine/chunk_thread.h"
#include "orvane/transfer/engine/download_engine_internal.h"

#include "orvane/transfer/engine/curl_setup.h"
#include "orvane/transfer/engine/file_system.h"
#include "orvane/transfer/engine/http_request.h"
#include "orvane/transfer/engine/path_claims.h"
#include "orvane/transfer/engine/response_headers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <curl/curl.h>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace orvane {
using namespace engine_internal;

namespace {

std::atomic<double> request_time_out{TimeOuts{}.request};
std::atomic<double> chunk_time_out{TimeOuts{}.chunk};

bool exists_on_disk(const std::filesystem::path &path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

bool is_write_error(int error_number) {
#ifdef EDQUOT
    if (error_number == EDQUOT) return true;
#endif
    return error_number == EACCES || error_number == EROFS || error_number == EPERM ||
           error_number == ENOSPC || error_number == ENOENT || error_number == ENOTDIR;
}

} // namespace

void global_init() {
    init_curl_once();
    // With CURLOPT_NOSIGNAL the TLS layer can raise SIGPIPE on a connection the
    // server closed; that must fail one request, not end the process.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void set_time_outs(const TimeOuts &values) {
    request_time_out = values.request;
    chunk_time_out = values.chunk;
}

TimeOuts time_outs() {
    return {request_time_out.load(), chunk_time_out.load()};
}

std::size_t name_limit(const std::string &folder) {
    constexpr long FALLBACK = 255;
    std::error_code ec;
    std::filesystem::path existing = std::filesystem::absolute(path_from_utf8(folder), ec);
    if (ec) existing = path_from_utf8(folder);
    while (!existing.empty() && !std::filesystem::is_directory(existing, ec) && existing.has_relative_path())
        existing = existing.parent_path();
    const long limit = existing.empty() ? -1 : fs::name_max(utf8_from_path(existing));
    return static_cast<std::size_t>(limit > 0 ? limit : FALLBACK);
}

namespace {

// The most that a final name gets appended: the lock's suffix, or ".part" and
// the highest part number.
std::size_t longest_suffix() {
    const std::size_t part = std::string(".part").size() + std::to_string(MAX_CONNECTIONS - 1).size();
    return std::max(std::string(LOCK_SUFFIX).size(), part);
}

std::size_t final_name_limit(const std::string &folder) {
    const std::size_t limit = name_limit(folder);
    return limit > longest_suffix() ? limit - longest_suffix() : 1;
}

// The rules once more after a cut, which can leave a trailing dot or a device name.
std::string fitted(const std::string &name, std::size_t max_bytes, const std::string &insert = {}) {
    return name_for_rules(fit_name(name_for_rules(name, host_name_rules()), max_bytes, insert),
                          host_name_rules());
}

} // namespace

std::string fitted_file_name(const std::string &folder, const std::string &name) {
    return fitted(name, final_name_limit(folder));
}

std::string numbered_file_name(const std::string &folder, const std::string &name, int i) {
    const std::size_t max_bytes = final_name_limit(folder);
    const std::string first = fitted(name, max_bytes);
    return i <= 0 ? first : fitted(first, max_bytes, " (" + std::to_string(i) + ")");
}

void ensure_download_folder(const std::string &download_path) {
    std::error_code ec;
    std::filesystem::create_directories(path_from_utf8(download_path), ec);
    if (!ec && !std::filesystem::is_directory(path_from_utf8(download_path), ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
        throw DownloadError("Could not create the download folder " + download_path + ": " + ec.message());
}

DownloadResult start_download(const std::string &url, const std::string &download_path, int num_threads,
                              ProgressCallback progress_callback, OverwriteAction overwrite_action,
                              const std::optional<std::string> &base_filename, SizeCallback size_callback,
                              const RequestCredentials &given_credentials, const std::atomic<bool> *stop) {
    // Before the client's cookie engine, which checks the public suffix list
    // only for cookies that servers set.
    RequestCredentials credentials = given_credentials;
    credentials.cookies = cookies_for_link(given_credentials.cookies, url);
    if (!credentials.cookie_file.empty()) {
        // The client would skip a file it cannot read without a word; a FIFO would block.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path_from_utf8(credentials.cookie_file), ec))
            throw DownloadError("Cannot read the cookie file " + credentials.cookie_file + ": " +
                                (ec ? ec.message() : std::string("not a regular file")));
        const int fd = fs::open_read(credentials.cookie_file);
        if (fd < 0)
            throw DownloadError("Cannot read the cookie file " + credentials.cookie_file + ": " +
                                system_text(errno));
        fs::close(fd);
    }
    std::optional<std::string> content_length, accept_ranges;
    std::string validator, range_url;
    {
        HttpRequest probe(url, time_outs().request);
        probe.set_head();
        probe.set_credentials(credentials);
        probe.set_stop_flag(stop);
        try {
            probe.perform();
        } catch (const HttpFailure &e) {
            if (stop && *stop) throw DownloadError(DOWNLOAD_STOPPED);
            throw DownloadError(e.what());
        }
        content_length = probe.header("Content-Length");
        accept_ranges = probe.header("Accept-Ranges");
        validator = range_validator(probe);
        // Where the redirects ended: a redirector that spreads requests over mirrors
        // would give each range another mirror, with another validator.
        range_url = probe.effective_url();
    }

    std::string name = base_filename && !base_filename->empty() ? *base_filename : file_name_from_url(url);
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw DownloadError("Invalid file name " + in_quotes(name));
    ensure_download_folder(download_path);
    const std::size_t max_bytes = final_name_limit(download_path);
    name = fitted(name, max_bytes);
    const std::filesystem::path folder = path_from_utf8(download_path);
    std::filesystem::path final_path = folder / path_from_utf8(name);

    PathClaim claim;
    if (overwrite_action == OverwriteAction::rename) {
        constexpr int MAX_TRIES = 100000;
        for (int i = 1; i <= MAX_TRIES && !claim.held(); ++i) {
            const std::string candidate = fitted(name, max_bytes, " (" + std::to_string(i) + ")");
            if (exists_on_disk(folder / path_from_utf8(candidate))) continue;
            claim = PathClaim(utf8_from_path(folder / path_from_utf8(candidate)));
            if (claim.held()) name = candidate;
        }
        if (!claim.held())
            throw DownloadError("No free name for " + in_quotes(name) + " in " + download_path);
        final_path = folder / path_from_utf8(name);
    } else {
        claim = PathClaim(utf8_from_path(final_path));
        if (!claim.held())
            throw DownloadError("Another download is already writing " + utf8_from_path(final_path));
    }
    // The names fit, so a lock that cannot be made for its length means a path
    // too long as a whole; its parts could not be made either.
    if (claim.lock_error() == ENAMETOOLONG)
        throw DownloadError(system_text(ENAMETOOLONG) + ": " + utf8_from_path(final_path));
    // The lock file is the first thing written into the folder.
    if (is_write_error(claim.lock_error()))
        throw DownloadError("Cannot write in the download folder " + download_path + ": " +
                            system_text(claim.lock_error()));

    // Claimed, so every part file of this name is ours (or a killed run's): they go
    // whatever way this ends.
    const std::string pattern = utf8_from_path(final_path) + ".part";
    const auto one_stream = [&] {
        try {
            DownloadResult result = single_stream(url, final_path, name, content_length, progress_callback,
                                                  size_callback, credentials, stop);
            remove_part_files(pattern);
            return result;
        } catch (...) {
            remove_part_files(pattern);
            throw;
        }
    };
    const bool has_length = content_length && !content_length->empty();
    if (has_length && accepts_byte_ranges(accept_ranges)) {
        const std::int64_t size = parse_size(*content_length);
        // An empty resource has no range to ask for.
        if (size > 0) {
            if (size_callback) size_callback(size);
            const auto ranges = split_ranges(size, std::clamp(num_threads, 1, MAX_CONNECTIONS));
            // Part 0 becomes the final file; each later part is copied once and then deleted.
            check_free_space(folder,
                             size + (ranges.size() > 1 ? ranges.back().last - ranges.back().first + 1 : 0));
            std::atomic<bool> given_up{false};
            // The ranges ask the host the probe's redirects ended on.
            const RequestCredentials range_credentials =
                same_origin(url, range_url) ? credentials : without_host_headers(credentials);
            ChunkExpectation expectation{size, validator, &given_up, &range_credentials, stop};
            std::atomic<std::int64_t> reported{0};
            const ProgressCallback counted = [&](std::int64_t n) {
                if (progress_callback) progress_callback(n);
                reported.fetch_add(n, std::memory_order_relaxed);
            };
            std::mutex failures_mutex;
            std::vector<std::exception_ptr> failures;
            bool range_ignored = false;
            std::vector<ChunkThread> threads;
            threads.reserve(ranges.size());
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                const ByteRange range = ranges[i];
                const int part = static_cast<int>(i);
                try {
                    threads.emplace_back([&, range, part] {
                        try {
                            download_chunk(range_url, range.first, range.last, part, pattern, counted,
                                           expectation);
                        } catch (const RangeIgnored &) {
                            const std::lock_guard lock(failures_mutex);
                            if (given_up) return;
                            if (failures.empty()) range_ignored = true, given_up = true;
                            failures.push_back(std::current_exception());
                        } catch (...) {
                            const std::lock_guard lock(failures_mutex);
                            if (given_up) return; // stopped on purpose: not a failure of its own
                            failures.push_back(std::current_exception());
                        }
                    });
                } catch (const std::system_error &e) {
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back(std::make_exception_ptr(DownloadError(
                        "Could not start connection " + std::to_string(part) + ": " + e.what())));
                    break;
                }
            }
            for (auto &thread : threads)
                thread.join();
            if (range_ignored) {
                // The server ignores ranges, or the resource changed since the probe:
                // nothing was merged, so start once more over one stream.
                for (std::size_t i = 0; i < ranges.size(); ++i)
                    fs::remove(pattern + std::to_string(i));
                if (progress_callback && reported > 0) progress_callback(-reported.load());
                return one_stream();
            }
            if (!failures.empty()) {
                remove_part_files(pattern);
                if (stop && *stop) throw DownloadError(DOWNLOAD_STOPPED);
                std::rethrow_exception(failures.front());
            }
            try {
                merge_files(static_cast<int>(ranges.size()), pattern, utf8_from_path(final_path), stop);
            } catch (...) {
                // Part 0 became the final file: what it holds now is half a file.
                if (!exists_on_disk(path_from_utf8(pattern + "0"))) fs::remove(utf8_from_path(final_path));
                remove_part_files(pattern);
                throw;
            }
            remove_part_files(pattern);
            return {name, size, true};
        }
    }
    return one_stream();
}

} // namespace orvane
