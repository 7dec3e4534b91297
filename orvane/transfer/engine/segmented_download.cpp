/*
 * Downloads one byte range into its own part file, and joins the numbered parts into the final
 * file. download_chunk() sends range requests, checks each answer before its body is written, and
 * after a connection lost in a pause asks for what is still lacking; a server that sent the whole
 * resource at the first request is reported as RangeIgnored. merge_files() renames part 0 where
 * possible and appends the others in order through append_file(). Both must be given the same part
 * pattern, and the merge needs every part complete.
 */
#include "orvane/transfer/engine/download_engine_internal.h"

#include "orvane/transfer/engine/file_system.h"

#include <cerrno>
#include <system_error>
#include <vector>

namespace orvane {
using namespace engine_internal;

namespace {

void merge_failure(int error_number) {
    throw DownloadError("Error merging files: " + system_text(error_number));
}

void stop_if_asked(const std::atomic<bool> *stop) {
    if (stop && *stop) throw DownloadError(DOWNLOAD_STOPPED);
}

// Appends all of `in` to `out` at *out_offset: in the kernel where it can, else
// through a buffer. Steps of 256 MiB, so that a stop is seen between them.
void append_file(int in, int out, std::int64_t &out_offset, const std::atomic<bool> *stop) {
    // Both ways of copying share the two offsets, so a switch to the buffer goes on where the
    // kernel copy stopped. The loop relies on copy_range() to advance them itself, while the
    // buffered way adds to them by hand.
    bool in_kernel = true;
    std::vector<char> buffer;
    std::int64_t in_offset = 0;
    for (;;) {
        stop_if_asked(stop);
        if (in_kernel) {
            const std::ptrdiff_t n = fs::copy_range(in, in_offset, out, out_offset, 1 << 28);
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

} // namespace

void download_chunk(const std::string &url, std::int64_t first, std::int64_t last, int part,
                    const std::string &part_pattern, const ProgressCallback &progress_callback,
                    const ChunkExpectation &expectation) {
    const std::string part_path = part_pattern + std::to_string(part);
    // Both ends count, so 1000 to 1999 is 1000 bytes. If 400 have arrived when a request is
    // repeated, the next one starts at 1400 and this total stays.
    const std::int64_t expected = last - first + 1;
    std::int64_t received = 0;
    bool resumed = false;
    const auto stopped = [&] {
        return (expectation.stop && expectation.stop->load()) ||
               (expectation.cancel && expectation.cancel->load());
    };
    try {
        // Lives outside the loop, so a repeated request writes on in the open file and
        // begin_body() neither opens nor preallocates it again.
        FileWriter writer;
        for (;;) {
            // After a pause the server may have dropped: the rest of the range, from
            // the first byte we lack, with the same validator.
            const std::int64_t from = first + received;
            HttpRequest request(url, time_outs().chunk);
            request.set_stop_flag(expectation.stop);
            request.set_cancel_flag(expectation.cancel);
            if (expectation.credentials) request.set_credentials(*expectation.credentials);
            request.add_header(range_header(from, last));
            if (!expectation.if_range.empty()) request.add_header("If-Range: " + expectation.if_range);
            bool answered = false, held = false;
            const auto begin_body = [&] {
                answered = true;
                // Comes before the open, so a refused answer to the first request never touches
                // the part file.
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
                // Checked before writing, so that no byte beyond the range gets into the part:
                // with 900 of 1000 received, a block of 200 is refused whole.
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
                // Only a failure after a pause is retried, and only while bytes are lacking and
                // nobody asked to stop. `held` starts as false for each request, so a retry that
                // fails without a pause of its own ends the download.
                if (!held || received >= expected || stopped()) throw;
                resumed = true;
                continue;
            }
            // An answer with an empty body never reaches on_data, so it is checked here instead.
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

void engine_internal::remove_part_files(const std::string &part_pattern) {
    fs::remove_numbered(part_pattern, MAX_CONNECTIONS);
}

void merge_files(int part_count, const std::string &part_pattern, const std::string &final_path,
                 const std::atomic<bool> *stop) {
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
        // After a rename this is the length of part 0, say 1000, and part 1 goes in from there; in
        // a fresh file it is 0 and the loop starts with part 0.
        std::int64_t out_offset = fs::end_offset(out);
        if (out_offset < 0) merge_failure(errno);
        for (int i = first_copied; i < part_count; ++i) {
            const std::string part_path = part_pattern + std::to_string(i);
            const int in = fs::open_read(part_path);
            if (in < 0) merge_failure(errno);
            try {
                append_file(in, out, out_offset, stop);
            } catch (...) {
                fs::close(in);
                throw;
            }
            fs::close(in);
            // Removed as soon as it is copied, so that no more than one part takes up space twice.
            // A merge that ends half way can therefore not start again from the parts.
            if (!fs::remove(part_path)) merge_failure(errno);
        }
    } catch (...) {
        fs::close(out);
        throw;
    }
    // Some file systems report a failed write only on close, so this result counts, unlike the one
    // in the handler above, where an earlier error is already on its way.
    if (!fs::close(out)) merge_failure(errno);
}

} // namespace orvane
