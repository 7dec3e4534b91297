#pragma once

#include "orvane/transfer/engine/file_names.h"
#include "orvane/transfer/engine/request_credentials.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

enum class OverwriteAction { ask, overwrite, rename, cancel };

struct DownloadResult {
    std::string file_name; // without the folder, after a possible rename
    std::int64_t size = 0;
    bool segmented = false;
};

// Every failure the engine raises itself; the text is meant for the user.
class DownloadError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Called after each written block of at most 8192 bytes with its length; on the
// segmented path from several connection threads at once. It may block (that
// connection then stops reading) or throw to stop its transfer. Once, when an
// attempt over several connections is given up for one stream, it is called on
// the calling thread with the negative count of the bytes it was told about, which
// are thrown away.
using ProgressCallback = std::function<void(std::int64_t block_length)>;
// Called on the calling thread with the resource's size, before any content is written.
using SizeCallback = std::function<void(std::int64_t size)>;

// Fetches `url` into the folder `download_path` (made with its parents when
// missing) and blocks until done. Over several connections into part files
// ("<final path>.part<i>", asked of the link the probe's redirects ended on)
// merged in order when the server announces a size and "Accept-Ranges: bytes",
// otherwise over one connection into part 0, renamed once complete; a range
// answered with the whole resource sends the download once more over one
// stream. Part files are created anew and the final file replaces whatever
// entry has its name: nothing is written through a link. Fails before writing
// when the folder lacks the free space the download needs at its peak. Only
// `rename` changes the name when a file exists; every other action replaces it.
// A final path that another running download of this or another process writes
// counts as taken (see PathClaim): `rename` skips it, the others fail with
// DownloadError. A connection held by a pause that the server dropped meanwhile
// asks again for the rest of its bytes.
// The probe, every range request and the single stream carry `credentials`
// (see HttpRequest::set_credentials); no text the engine raises holds them.
// Once *stop is true, the download ends within about a second, also while no
// data comes, and DOWNLOAD_STOPPED is thrown.
// A part file lives only while its download runs: whatever way the download
// ends, its part files go (also those of a killed earlier run of this name),
// and so does a final file that a failed merge left half-made; the lock goes
// with the claim.
// Throws DownloadError; an exception thrown by progress_callback (other than a
// std::system_error, which counts as a disk failure) reaches the caller unchanged.
DownloadResult start_download(const std::string &url, const std::string &download_path, int num_threads = 8,
                              ProgressCallback progress_callback = {},
                              OverwriteAction overwrite_action = OverwriteAction::ask,
                              const std::optional<std::string> &base_filename = std::nullopt,
                              SizeCallback size_callback = {}, const RequestCredentials &credentials = {},
                              const std::atomic<bool> *stop = nullptr);

// The text of the DownloadError that a stopped download ends with.
constexpr const char *DOWNLOAD_STOPPED = "Download stopped";

// The longest name `folder` (or, while it is missing, its nearest existing
// parent) takes, in bytes; 255 when the file system cannot tell.
std::size_t name_limit(const std::string &folder);

// The name a download of `name` into `folder` is written under: `name` under
// this system's name rules (see name_for_rules), its stem shortened so that the
// name, its part files and its lock file all fit name_limit(folder). A caller
// that asks about an existing file asks about this name; start_download applies
// it to the name it is given, and to every numbered name of a rename.
std::string fitted_file_name(const std::string &folder, const std::string &name);
// The i-th alternative of `name` ("stem (i)extension", i from 1) fitted the same
// way: the stem gives way to the number, the extension stays; `name` itself,
// fitted, for i 0.
std::string numbered_file_name(const std::string &folder, const std::string &name, int i);

// Creates the folder with its parents when missing. Throws DownloadError naming it.
void ensure_download_folder(const std::string &download_path);

// What every range request must be checked against.
struct ChunkExpectation {
    std::int64_t total_size = -1;            // the probe's size; -1 accepts any total in Content-Range
    std::string if_range;                    // validator sent as If-Range, empty for none
    const std::atomic<bool> *stop = nullptr; // once true, the chunk stops soon with a failure
    const RequestCredentials *credentials = nullptr; // what each request carries, if anything
    const std::atomic<bool> *cancel = nullptr;       // the caller's stop, beside `stop`
};

// Fetches bytes first..last (both included) into "<part_pattern><part>", failing
// with "Network error on part <part>: ..." unless the server answers with exactly
// that range, or "Disk write error on part <part>: ..." when a block cannot be written.
void download_chunk(const std::string &url, std::int64_t first, std::int64_t last, int part,
                    const std::string &part_pattern, const ProgressCallback &progress_callback,
                    const ChunkExpectation &expectation = {});

// Appends "<part_pattern>0" .. "<part_pattern><part_count - 1>" in order into
// `final_path`, deleting each part once appended. Throws DownloadError
// "Error merging files: <system text>", or DOWNLOAD_STOPPED once *stop is true.
void merge_files(int part_count, const std::string &part_pattern, const std::string &final_path,
                 const std::atomic<bool> *stop = nullptr);

// Seconds for connecting and for each wait for data. Process-wide; tests shorten them.
struct TimeOuts {
    double request = 10; // the probe and the single-stream GET
    double chunk = 20;   // each range request
};
void set_time_outs(const TimeOuts &time_outs);
TimeOuts time_outs();

// More connections than this are never opened for one download.
constexpr int MAX_CONNECTIONS = 64;

// Initialises the HTTP client; main() calls it before any other thread starts.
void global_init();

} // namespace orvane
