#include "orvane/transfer/engine/download_engine.h"

#include "orvane/transfer/engine/byte_ranges.h"
#include "orvane/transfer/engine/curl_setup.h"
#include "orvane/transfer/engine/file_system.h"
#include "orvane/transfer/engine/file_writer.h"
#include "orvane/transfer/engine/http_request.h"
#include "orvane/transfer/engine/path_claims.h"
#include "orvane/transfer/engine/response_headers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane {
namespace {

constexpr std::size_t BLOCK_SIZE = 8192;

// A progress callback that kept its connection unread this long was a pause (it
// normally returns at once); the server may have dropped the connection meanwhile.
constexpr double HOLD_SECONDS = 1.0;

std::atomic<double> request_time_out{TimeOuts{}.request};
std::atomic<double> chunk_time_out{TimeOuts{}.chunk};

// Our own refusal of an answer, as opposed to a failure of the connection: never
// asked again.
struct AnswerRefused : HttpFailure {
    using HttpFailure::HttpFailure;
};
struct WholeResourceSent : AnswerRefused {
    using AnswerRefused::AnswerRefused;
};
// A range that the server answered with the whole resource on its first request:
// the segmented attempt is given up for one stream from the beginning.
struct RangeIgnored : DownloadError {
    using DownloadError::DownloadError;
};

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string in_quotes(const std::string &text) {
    constexpr std::size_t LIMIT = 80;
    return "\"" + (text.size() > LIMIT ? text.substr(0, LIMIT) + "..." : text) + "\"";
}

std::int64_t parse_size(const std::string &text) {
    if (const auto value = parse_content_length(text)) return *value;
    throw DownloadError("Invalid Content-Length " + in_quotes(text) + ": not a whole number of bytes");
}

bool exists_on_disk(const std::filesystem::path &path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::string megabytes(std::uintmax_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f MB (%ju bytes)", static_cast<double>(bytes) / 1048576.0, bytes);
    return text;
}

// Fails before the first byte is written when the folder cannot hold what the
// download needs at its peak; unknown free space is no reason to refuse.
void check_free_space(const std::filesystem::path &folder, std::int64_t needed) {
    const std::int64_t available = fs::available_bytes(folder.string());
    if (available < 0 || needed <= 0) return;
    if (needed > available)
        throw DownloadError("Not enough free space in " + folder.string() + ": the download needs " +
                            megabytes(static_cast<std::uintmax_t>(needed)) + " at its peak, " +
                            megabytes(static_cast<std::uintmax_t>(available)) + " are free");
}

// The validator that makes the server answer a range of a changed resource with
// the whole new resource (which is then refused) instead of mixing two versions.
std::string range_validator(const HttpRequest &probe) {
    return orvane::range_validator(probe.header("ETag"), probe.header("Last-Modified"));
}

bool offers_ranges(const HttpRequest &answer) {
    auto value = answer.header("Accept-Ranges").value_or("");
    for (char &c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return value == "bytes";
}

std::string range_header(std::int64_t first, std::int64_t last) {
    return "Range: bytes=" + std::to_string(first) + "-" + (last < 0 ? std::string() : std::to_string(last));
}

// Anything but exactly the bytes asked for must never reach a part file. `last`
// -1: asked up to the end, of a total that may be unknown (-1).
void check_range_answer(const HttpRequest &request, std::int64_t first, std::int64_t last,
                        std::int64_t total) {
    const long status = request.status();
    if (status == 200)
        throw WholeResourceSent(
            "the server sent the whole resource instead of the requested range (status 200); it "
            "may have changed since the download began");
    if (status != 206)
        throw AnswerRefused("unexpected answer to a range request (status " + std::to_string(status) + ")");
    const auto content_range = request.header("Content-Range");
    if (!content_range) throw AnswerRefused("the server's range answer has no Content-Range");
    const std::string got = *content_range;
    const std::string asked =
        std::to_string(first) + "-" + (last < 0 ? std::string() : std::to_string(last) + "/");
    if (!content_range_matches(got, first, last, total))
        throw AnswerRefused("the server sent the range " + in_quotes(got) + " instead of bytes " + asked +
                            (last < 0    ? std::string()
                             : total < 0 ? std::string("*")
                                         : std::to_string(total)));
}

void merge_failure(int error_number) {
    throw DownloadError("Error merging files: " + system_text(error_number));
}

// Appends all of `in` to `out` at *out_offset: in the kernel where it can, else
// through a buffer.
void append_file(int in, int out, std::int64_t &out_offset) {
    bool in_kernel = true;
    std::vector<char> buffer;
    std::int64_t in_offset = 0;
    for (;;) {
        if (in_kernel) {
            const std::ptrdiff_t n = fs::copy_range(in, in_offset, out, out_offset, 1 << 30);
            if (n > 0) continue;
            if (n == 0) return;
            if (errno == EINTR) continue;
            if (!fs::copy_range_unsupported(errno)) merge_failure(errno);
            in_kernel = false;
            buffer.resize(1024 * 1024);
        }
        const std::ptrdiff_t n = fs::read_at(in, buffer.data(), buffer.size(), in_offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            merge_failure(errno);
        }
        if (n == 0) return;
        for (std::ptrdiff_t done = 0; done < n;) {
            const std::ptrdiff_t w =
                fs::write_at(out, buffer.data() + done, static_cast<std::size_t>(n - done), out_offset);
            if (w < 0) {
                if (errno == EINTR) continue;
                merge_failure(errno);
            }
            done += w;
            out_offset += w;
        }
        in_offset += n;
    }
}

// Times a progress callback, so that a connection knows whether it was held.
void report_block(const ProgressCallback &progress_callback, std::int64_t length, bool &held) {
    if (!progress_callback) return;
    const double begin = steady_seconds();
    progress_callback(length);
    if (steady_seconds() - begin >= HOLD_SECONDS) held = true;
}

// Writes a body chunk in blocks of at most BLOCK_SIZE, each reported on its own.
void write_blocks(FileWriter &writer, const char *data, std::size_t length, std::int64_t &received,
                  const ProgressCallback &progress_callback, bool &held) {
    while (length > 0) {
        const std::size_t n = std::min(length, BLOCK_SIZE);
        writer.write(data, n);
        received += static_cast<std::int64_t>(n);
        report_block(progress_callback, static_cast<std::int64_t>(n), held);
        data += n;
        length -= n;
    }
}

// One stream into part 0, renamed to the final name only once complete. After a
// pause the server may have dropped, the rest is asked for by range when the
// server offers ranges.
DownloadResult single_stream(const std::string &url, const std::filesystem::path &final_path,
                             const std::string &name, const std::optional<std::string> &probe_length,
                             const ProgressCallback &progress_callback, const SizeCallback &size_callback,
                             const RequestCredentials &credentials) {
    std::int64_t expected = -1; // the announced size, -1 when unknown
    if (probe_length && !probe_length->empty()) {
        expected = parse_size(*probe_length);
        if (size_callback) size_callback(expected);
    }
    const std::string part_path = final_path.string() + ".part0";
    std::int64_t received = 0;
    bool length_of_its_own = false, resumable = false, resumed = false;
    std::string resume_url, validator;
    try {
        FileWriter writer;
        for (;;) {
            HttpRequest request(resumed ? resume_url : url, time_outs().request);
            request.set_credentials(
                resumed && !same_origin(url, resume_url) ? without_host_headers(credentials) : credentials);
            const std::int64_t from = received;
            if (resumed) {
                request.add_header(range_header(from, expected < 0 ? -1 : expected - 1));
                if (!validator.empty()) request.add_header("If-Range: " + validator);
            }
            bool answered = false, held = false;
            const auto begin_body = [&] {
                answered = true;
                if (resumed) {
                    check_range_answer(request, from, expected < 0 ? -1 : expected - 1, expected);
                    return;
                }
                const auto length = request.header("Content-Length");
                length_of_its_own = length && !length->empty();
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
                if (!held || !resumable || (expected >= 0 && received >= expected)) throw;
                resumed = true;
                continue;
            }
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
    if (!fs::replace(part_path, final_path.string()))
        throw DownloadError(system_text(errno) + ": " + final_path.string());
    std::error_code ec;
    const auto size = std::filesystem::file_size(final_path, ec);
    if (ec) throw DownloadError(ec.message() + ": " + final_path.string());
    return {name, static_cast<std::int64_t>(size), false};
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
    std::filesystem::path existing = std::filesystem::absolute(folder, ec);
    if (ec) existing = folder;
    while (!existing.empty() && !std::filesystem::is_directory(existing, ec) && existing.has_relative_path())
        existing = existing.parent_path();
    const long limit = existing.empty() ? -1 : fs::name_max(existing.string());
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
    return name_for_rules(fit_name(name_for_rules(name, HOST_NAME_RULES), max_bytes, insert),
                          HOST_NAME_RULES);
}

} // namespace

std::string fitted_file_name(const std::string &folder, const std::string &name) {
    return fitted(name, final_name_limit(folder));
}

void ensure_download_folder(const std::string &download_path) {
    std::error_code ec;
    std::filesystem::create_directories(download_path, ec);
    if (!ec && !std::filesystem::is_directory(download_path, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
        throw DownloadError("Could not create the download folder " + download_path + ": " + ec.message());
}

void download_chunk(const std::string &url, std::int64_t first, std::int64_t last, int part,
                    const std::string &part_pattern, const ProgressCallback &progress_callback,
                    const ChunkExpectation &expectation) {
    const std::string part_path = part_pattern + std::to_string(part);
    const std::int64_t expected = last - first + 1;
    std::int64_t received = 0;
    bool resumed = false;
    const auto stopped = [&] { return expectation.stop && expectation.stop->load(); };
    try {
        FileWriter writer;
        for (;;) {
            // After a pause the server may have dropped: the rest of the range, from
            // the first byte we lack, with the same validator.
            const std::int64_t from = first + received;
            HttpRequest request(url, time_outs().chunk);
            request.set_stop_flag(expectation.stop);
            if (expectation.credentials) request.set_credentials(*expectation.credentials);
            request.add_header(range_header(from, last));
            if (!expectation.if_range.empty()) request.add_header("If-Range: " + expectation.if_range);
            bool answered = false, held = false;
            const auto begin_body = [&] {
                answered = true;
                check_range_answer(request, from, last, expectation.total_size);
                if (writer.is_open()) return;
                try {
                    writer.open(part_path);
                } catch (const std::runtime_error &e) {
                    throw DownloadError(e.what());
                }
                writer.preallocate(expected);
            };
            request.on_data = [&](const char *data, std::size_t length) {
                if (!answered) begin_body();
                if (stopped()) throw HttpFailure("stopped");
                if (received + static_cast<std::int64_t>(length) > expected)
                    throw AnswerRefused("the server sent more than the " + std::to_string(expected) +
                                        " bytes asked for");
                write_blocks(writer, data, length, received, progress_callback, held);
            };
            try {
                request.perform();
            } catch (const AnswerRefused &) {
                throw;
            } catch (const HttpFailure &) {
                if (!held || received >= expected || stopped()) throw;
                resumed = true;
                continue;
            }
            if (!answered) begin_body();
            break;
        }
        if (received != expected)
            throw HttpFailure("the server sent " + std::to_string(received) + " of the " +
                              std::to_string(expected) + " bytes asked for");
        writer.close();
    } catch (const WholeResourceSent &e) {
        const std::string text = "Network error on part " + std::to_string(part) + ": " + e.what();
        // A resource that changed during a pause is refused, not fetched anew.
        if (resumed) throw DownloadError(text);
        throw RangeIgnored(text);
    } catch (const HttpFailure &e) {
        throw DownloadError("Network error on part " + std::to_string(part) + ": " + e.what());
    } catch (const DiskFailure &e) {
        throw DownloadError("Disk write error on part " + std::to_string(part) + ": " + e.what());
    } catch (const std::system_error &e) {
        throw DownloadError("Disk write error on part " + std::to_string(part) + ": " + e.what());
    }
}

void merge_files(int part_count, const std::string &part_pattern, const std::string &final_path) {
    if (part_count <= 0) {
        const int fd = fs::create_fresh(final_path);
        if (fd < 0) merge_failure(errno);
        fs::close(fd);
        return;
    }
    // Part 0 already holds the first bytes at the right place: it becomes the final
    // file (replacing whatever entry has its name) instead of being copied, unless
    // it lies on another file system.
    int first_copied = 1;
    int out = -1;
    if (fs::replace(part_pattern + "0", final_path)) {
        if (part_count == 1) return;
        out = fs::open_write(final_path);
    } else if (errno == EXDEV) {
        first_copied = 0;
        out = fs::create_fresh(final_path);
    } else {
        merge_failure(errno);
    }
    if (out < 0) merge_failure(errno);
    try {
        std::int64_t out_offset = fs::end_offset(out);
        if (out_offset < 0) merge_failure(errno);
        for (int i = first_copied; i < part_count; ++i) {
            const std::string part_path = part_pattern + std::to_string(i);
            const int in = fs::open_read(part_path);
            if (in < 0) merge_failure(errno);
            try {
                append_file(in, out, out_offset);
            } catch (...) {
                fs::close(in);
                throw;
            }
            fs::close(in);
            if (!fs::remove(part_path)) merge_failure(errno);
        }
    } catch (...) {
        fs::close(out);
        throw;
    }
    if (!fs::close(out)) merge_failure(errno);
}

DownloadResult start_download(const std::string &url, const std::string &download_path, int num_threads,
                              ProgressCallback progress_callback, OverwriteAction overwrite_action,
                              const std::optional<std::string> &base_filename, SizeCallback size_callback,
                              const RequestCredentials &credentials) {
    if (!credentials.cookie_file.empty()) {
        // The client would skip a file it cannot read without a word; a FIFO would block.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(credentials.cookie_file, ec))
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
        try {
            probe.perform();
        } catch (const HttpFailure &e) {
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
    const std::filesystem::path folder(download_path);
    std::filesystem::path final_path = folder / name;

    PathClaim claim;
    if (overwrite_action == OverwriteAction::rename) {
        constexpr int MAX_TRIES = 100000;
        for (int i = 1; i <= MAX_TRIES && !claim.held(); ++i) {
            const std::string candidate = fitted(name, max_bytes, " (" + std::to_string(i) + ")");
            if (exists_on_disk(folder / candidate)) continue;
            claim = PathClaim((folder / candidate).string());
            if (claim.held()) name = candidate;
        }
        if (!claim.held())
            throw DownloadError("No free name for " + in_quotes(name) + " in " + download_path);
        final_path = folder / name;
    } else {
        claim = PathClaim(final_path.string());
        if (!claim.held()) throw DownloadError("Another download is already writing " + final_path.string());
    }
    // The names fit, so a lock that cannot be made for its length means a path
    // too long as a whole; its parts could not be made either.
    if (claim.lock_error() == ENAMETOOLONG)
        throw DownloadError(system_text(ENAMETOOLONG) + ": " + final_path.string());
    // The lock file is the first thing written into the folder.
    if (is_write_error(claim.lock_error()))
        throw DownloadError("Cannot write in the download folder " + download_path + ": " +
                            system_text(claim.lock_error()));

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
            const std::string pattern = final_path.string() + ".part";
            std::atomic<bool> given_up{false};
            // The ranges ask the host the probe's redirects ended on.
            const RequestCredentials range_credentials =
                same_origin(url, range_url) ? credentials : without_host_headers(credentials);
            ChunkExpectation expectation{size, validator, &given_up, &range_credentials};
            std::atomic<std::int64_t> reported{0};
            const ProgressCallback counted = [&](std::int64_t n) {
                if (progress_callback) progress_callback(n);
                reported.fetch_add(n, std::memory_order_relaxed);
            };
            std::mutex failures_mutex;
            std::vector<std::exception_ptr> failures;
            bool range_ignored = false;
            std::vector<std::thread> threads;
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
                return single_stream(url, final_path, name, content_length, progress_callback, size_callback,
                                     credentials);
            }
            if (!failures.empty()) std::rethrow_exception(failures.front());
            merge_files(static_cast<int>(ranges.size()), pattern, final_path.string());
            return {name, size, true};
        }
    }
    return single_stream(url, final_path, name, content_length, progress_callback, size_callback,
                         credentials);
}

} // namespace orvane
