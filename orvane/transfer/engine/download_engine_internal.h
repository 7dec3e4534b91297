#pragma once

// What the single stream and the segmented path share: the checks on an
// answer, the writing of its body, and the errors that steer a retry. Private
// to the engine.

#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/file_writer.h"
#include "orvane/transfer/engine/http_request.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::engine_internal {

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

std::string in_quotes(const std::string &text);
std::int64_t parse_size(const std::string &text);
void check_free_space(const std::filesystem::path &folder, std::int64_t needed);
std::string range_validator(const HttpRequest &probe);
bool offers_ranges(const HttpRequest &answer);
std::string range_header(std::int64_t first, std::int64_t last);
void check_range_answer(const HttpRequest &request, std::int64_t first, std::int64_t last,
                        std::int64_t total);
void write_blocks(FileWriter &writer, const char *data, std::size_t length, std::int64_t &received,
                  const ProgressCallback &progress_callback, bool &held);

DownloadResult single_stream(const std::string &url, const std::filesystem::path &final_path,
                             const std::string &name, const std::optional<std::string> &probe_length,
                             const ProgressCallback &progress_callback, const SizeCallback &size_callback,
                             const RequestCredentials &credentials, const std::atomic<bool> *stop);

// Removes "<part_pattern>0" to "<part_pattern><MAX_CONNECTIONS - 1>": only
// while the final path is claimed, so none of them belongs to a running download.
void remove_part_files(const std::string &part_pattern);

} // namespace orvane::engine_internal
