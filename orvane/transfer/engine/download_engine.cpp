#include "orvane/transfer/engine/download_engine.h"

#include "orvane/transfer/engine/byte_ranges.h"
#include "orvane/transfer/engine/file_writer.h"
#include "orvane/transfer/engine/http_request.h"
#include "orvane/transfer/engine/path_claims.h"
#include "orvane/transfer/engine/response_headers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

constexpr std::size_t BLOCK_SIZE = 8192;

std::atomic<double> request_time_out{TimeOuts{}.request};
std::atomic<double> chunk_time_out{TimeOuts{}.chunk};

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

// The validator that makes the server answer a range of a changed resource with
// the whole new resource (which is then refused) instead of mixing two versions.
std::string range_validator(const HttpRequest &probe) {
    return orvane::range_validator(probe.header("ETag"), probe.header("Last-Modified"));
}

// Anything but exactly the bytes asked for must never reach a part file.
void check_range_answer(const HttpRequest &request, std::int64_t first, std::int64_t last,
                        std::int64_t total) {
    const long status = request.status();
    if (status == 200)
        throw HttpFailure(
            "the server sent the whole resource instead of the requested range (status 200); it "
            "may have changed since the download began");
    if (status != 206)
        throw HttpFailure("unexpected answer to a range request (status " + std::to_string(status) + ")");
    const auto content_range = request.header("Content-Range");
    if (!content_range) throw HttpFailure("the server's range answer has no Content-Range");
    const std::string asked = std::to_string(first) + "-" + std::to_string(last) + "/";
    const std::string got = *content_range;
    if (!content_range_matches(got, first, last, total))
        throw HttpFailure("the server sent the range " + in_quotes(got) + " instead of bytes " + asked +
                          (total < 0 ? std::string("*") : std::to_string(total)));
}

void merge_failure(int error_number) {
    throw DownloadError("Error merging files: " + system_text(error_number));
}

// Appends all of `in` to `out` at *out_offset: in the kernel where it can, else
// through a buffer.
void append_file(int in, int out, off_t &out_offset) {
    bool in_kernel = true;
    std::vector<char> buffer;
    off_t in_offset = 0;
    for (;;) {
        if (in_kernel) {
            const ssize_t n = ::copy_file_range(in, &in_offset, out, &out_offset, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL && errno != EPERM)
                merge_failure(errno);
            in_kernel = false;
            buffer.resize(1024 * 1024);
        }
        const ssize_t n = ::pread(in, buffer.data(), buffer.size(), in_offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            merge_failure(errno);
        }
        if (n == 0) return;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), out_offset);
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

DownloadResult single_stream(const std::string &url, const std::filesystem::path &final_path,
                             const std::string &name, const std::optional<std::string> &probe_length,
                             const ProgressCallback &progress_callback, const SizeCallback &size_callback) {
    if (probe_length && !probe_length->empty()) {
        const std::int64_t size = parse_size(*probe_length);
        if (size_callback) size_callback(size);
    }
    try {
        HttpRequest request(url, time_outs().request);
        FileWriter writer;
        const auto begin_body = [&] {
            const auto length = request.header("Content-Length");
            if (length && !length->empty() && (!probe_length || *length != *probe_length)) {
                const std::int64_t size = parse_size(*length);
                if (size_callback) size_callback(size);
            }
            try {
                writer.open(final_path.string());
            } catch (const std::runtime_error &e) {
                throw DownloadError(e.what());
            }
        };
        request.on_data = [&](const char *data, std::size_t length) {
            if (!writer.is_open()) begin_body();
            while (length > 0) {
                const std::size_t n = std::min(length, BLOCK_SIZE);
                writer.write(data, n);
                if (progress_callback) progress_callback(static_cast<std::int64_t>(n));
                data += n;
                length -= n;
            }
        };
        request.perform();
        if (!writer.is_open()) begin_body();
        writer.close();
    } catch (const HttpFailure &e) {
        throw DownloadError(e.what());
    } catch (const DiskFailure &e) {
        throw DownloadError(e.what());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(final_path, ec);
    if (ec) throw DownloadError(ec.message() + ": " + final_path.string());
    return {name, static_cast<std::int64_t>(size), false};
}

} // namespace

void global_init() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL the TLS layer can raise SIGPIPE on a connection the
    // server closed; that must fail one request, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void set_time_outs(const TimeOuts &values) {
    request_time_out = values.request;
    chunk_time_out = values.chunk;
}

TimeOuts time_outs() {
    return {request_time_out.load(), chunk_time_out.load()};
}

void download_chunk(const std::string &url, std::int64_t first, std::int64_t last, int part,
                    const std::string &part_pattern, const ProgressCallback &progress_callback,
                    const ChunkExpectation &expectation) {
    const std::string part_path = part_pattern + std::to_string(part);
    const std::int64_t expected = last - first + 1;
    try {
        HttpRequest request(url, time_outs().chunk);
        request.add_header("Range: bytes=" + std::to_string(first) + "-" + std::to_string(last));
        if (!expectation.if_range.empty()) request.add_header("If-Range: " + expectation.if_range);
        FileWriter writer;
        std::int64_t received = 0;
        const auto begin_body = [&] {
            check_range_answer(request, first, last, expectation.total_size);
            try {
                writer.open(part_path);
            } catch (const std::runtime_error &e) {
                throw DownloadError(e.what());
            }
            writer.preallocate(expected);
        };
        request.on_data = [&](const char *data, std::size_t length) {
            if (!writer.is_open()) begin_body();
            if (received + static_cast<std::int64_t>(length) > expected)
                throw HttpFailure("the server sent more than the " + std::to_string(expected) +
                                  " bytes asked for");
            while (length > 0) {
                const std::size_t n = std::min(length, BLOCK_SIZE);
                writer.write(data, n);
                received += static_cast<std::int64_t>(n);
                if (progress_callback) progress_callback(static_cast<std::int64_t>(n));
                data += n;
                length -= n;
            }
        };
        request.perform();
        if (!writer.is_open()) begin_body();
        if (received != expected)
            throw HttpFailure("the server sent " + std::to_string(received) + " of the " +
                              std::to_string(expected) + " bytes asked for");
        writer.close();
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
        const int fd = ::open(final_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) merge_failure(errno);
        ::close(fd);
        return;
    }
    // Part 0 already holds the first bytes at the right place: it becomes the final
    // file (replacing any old one) instead of being copied, unless it lies on
    // another file system.
    int first_copied = 1;
    int out = -1;
    if (::rename((part_pattern + "0").c_str(), final_path.c_str()) == 0) {
        if (part_count == 1) return;
        out = ::open(final_path.c_str(), O_WRONLY | O_CLOEXEC);
    } else if (errno == EXDEV) {
        first_copied = 0;
        out = ::open(final_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
        merge_failure(errno);
    }
    if (out < 0) merge_failure(errno);
    try {
        off_t out_offset = ::lseek(out, 0, SEEK_END);
        if (out_offset < 0) merge_failure(errno);
        for (int i = first_copied; i < part_count; ++i) {
            const std::string part_path = part_pattern + std::to_string(i);
            const int in = ::open(part_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) merge_failure(errno);
            try {
                append_file(in, out, out_offset);
            } catch (...) {
                ::close(in);
                throw;
            }
            ::close(in);
            if (::unlink(part_path.c_str()) != 0) merge_failure(errno);
        }
    } catch (...) {
        ::close(out);
        throw;
    }
    if (::close(out) != 0 && errno != EINTR) merge_failure(errno);
}

DownloadResult start_download(const std::string &url, const std::string &download_path, int num_threads,
                              ProgressCallback progress_callback, OverwriteAction overwrite_action,
                              const std::optional<std::string> &base_filename, SizeCallback size_callback) {
    std::optional<std::string> content_length, accept_ranges;
    std::string validator;
    {
        HttpRequest probe(url, time_outs().request);
        probe.set_head();
        try {
            probe.perform();
        } catch (const HttpFailure &e) {
            throw DownloadError(e.what());
        }
        content_length = probe.header("Content-Length");
        accept_ranges = probe.header("Accept-Ranges");
        validator = range_validator(probe);
    }

    std::string name = base_filename && !base_filename->empty() ? *base_filename : file_name_from_url(url);
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw DownloadError("Invalid file name " + in_quotes(name));
    const std::filesystem::path folder(download_path);
    std::filesystem::path final_path = folder / name;

    PathClaim claim;
    if (overwrite_action == OverwriteAction::rename) {
        constexpr int MAX_TRIES = 100000;
        for (int i = 1; i <= MAX_TRIES && !claim.held(); ++i) {
            const std::string candidate = numbered_name(name, i);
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

    const bool has_length = content_length && !content_length->empty();
    if (has_length && accepts_byte_ranges(accept_ranges)) {
        const std::int64_t size = parse_size(*content_length);
        // An empty resource has no range to ask for.
        if (size > 0) {
            if (size_callback) size_callback(size);
            const auto ranges = split_ranges(size, std::clamp(num_threads, 1, MAX_CONNECTIONS));
            const std::string pattern = final_path.string() + ".part";
            const ChunkExpectation expectation{size, validator};
            std::mutex failures_mutex;
            std::vector<std::exception_ptr> failures;
            std::vector<std::thread> threads;
            threads.reserve(ranges.size());
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                const ByteRange range = ranges[i];
                const int part = static_cast<int>(i);
                try {
                    threads.emplace_back([&, range, part] {
                        try {
                            download_chunk(url, range.first, range.last, part, pattern, progress_callback,
                                           expectation);
                        } catch (...) {
                            const std::lock_guard lock(failures_mutex);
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
            if (!failures.empty()) std::rethrow_exception(failures.front());
            merge_files(static_cast<int>(ranges.size()), pattern, final_path.string());
            return {name, size, true};
        }
    }
    return single_stream(url, final_path, name, content_length, progress_callback, size_callback);
}

} // namespace orvane
