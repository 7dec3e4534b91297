// Any bytes as settings.json and as downloads.json: read them as a start
// does, use every value the way the program does, save what was read and
// read it again. What was read must survive the save unchanged.
#include "orvane/state/cell_texts.h"
#include "orvane/state/json_read.h"
#include "orvane/state/persistence.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"

#include <QByteArray>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "fuzz_check.h"

namespace {

QString folder;

void write_file(const QString &path, const std::uint8_t *data, std::size_t size) {
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
}

QByteArray read_file(const QString &path) {
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

void use_settings(const orvane::Json &settings) {
    using namespace orvane;
    for (const IntSetting &setting : {SETTING_NUM_THREADS, SETTING_CONCURRENT_DOWNLOADS}) {
        const int value = setting_int(settings, setting);
        FUZZ_CHECK(value >= setting.minimum && value <= setting.maximum);
    }
    setting_bool(settings, SETTING_CLIPBOARD_MONITOR);
    for (const char *key :
         {SETTING_THEME, SETTING_DOWNLOAD_PATH, SETTING_LANGUAGE, SETTING_INSTALL_ID, SETTING_LAST_PING})
        setting_string(settings, key);
}

// The way the table shows a record read from the file.
void use_history(const orvane::Json &history) {
    using namespace orvane;
    const QDate today(2026, 12, 21);
    for (const auto &record : history) {
        FUZZ_CHECK(record.is_object());
        for (const char *key : {"url", "filename", "filepath", "duration", "error"})
            record_string(record, key, QString());
        const auto status = status_from_text(record_string(record, "status", QString()));
        FUZZ_CHECK(status != Status::Downloading && status != Status::Queued && status != Status::Waiting);
        size_text(record_size(record));
        date_text(record_optional_string(record, "date_added"), today);
    }
}

// Saved and read back: what was read, and for settings the keys a read adds
// (the default object lacks one of them) at the end. Saved once more: the same
// object and the same bytes.
template <typename Load, typename Save>
void check_round_trip(const orvane::Json &loaded, const QString &path, Load load, Save save) {
    FUZZ_CHECK(save(loaded, path));
    const orvane::Json again = load(path);
    if (loaded.is_object()) {
        FUZZ_CHECK(again.is_object() && again.size() >= loaded.size());
        auto it = again.begin();
        for (auto old = loaded.begin(); old != loaded.end(); ++old, ++it)
            FUZZ_CHECK(it.key() == old.key() && it.value() == old.value());
        for (; it != again.end(); ++it)
            FUZZ_CHECK(it.key() == "concurrent_downloads" || it.key() == "num_threads" ||
                       it.key() == "clipboard_monitor");
    } else {
        FUZZ_CHECK(again == loaded);
    }
    FUZZ_CHECK(save(again, path));
    const QByteArray bytes = read_file(path);
    FUZZ_CHECK(load(path) == again);
    FUZZ_CHECK(save(again, path));
    FUZZ_CHECK(read_file(path) == bytes);
}

// A file that could not be read is first kept beside itself, byte for byte.
void check_kept_aside(const QString &name, const std::uint8_t *data, std::size_t size, bool unreadable) {
    const QStringList kept = QDir(folder).entryList({name + ".unreadable-*"}, QDir::Files | QDir::Hidden);
    if (unreadable && size > 0) FUZZ_CHECK(!kept.isEmpty());
    for (const QString &copy : kept)
        FUZZ_CHECK(read_file(folder + "/" + copy) ==
                   QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
}

// The texts a read leaves for the next save are the records' own.
void check_record_texts(const orvane::Json &history, const orvane::LoadedHistory &loaded) {
    FUZZ_CHECK(loaded.texts.empty() || loaded.texts.size() == history.size());
    std::size_t completed = 0, errors = 0;
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i < loaded.texts.size() && loaded.texts[i])
            FUZZ_CHECK(*loaded.texts[i] == orvane::history_record_text(history[i]));
        const auto status = history[i].find("status");
        if (status == history[i].end() || !status->is_string()) continue;
        completed += *status == "Completed";
        errors += *status == "Error";
    }
    if (!history.empty()) FUZZ_CHECK(loaded.completed == completed && loaded.errors == errors);
}

// The fast reader and the library's give the same value, or both fail.
void check_reader_agrees(const std::uint8_t *data, std::size_t size) {
    using namespace orvane::persistence_internal;
    std::string padded(reinterpret_cast<const char *>(data), size);
    padded.append(PARSE_PADDING, '\0');
    std::optional<orvane::Json> fast, library;
    try {
        fast = parse_file_text(padded.data(), size, nullptr);
    } catch (const std::exception &) {
    }
    try {
        library = parse_file_text_with_library(padded.data(), size);
    } catch (const std::exception &) {
    }
    FUZZ_CHECK(fast.has_value() == library.has_value());
    if (fast) FUZZ_CHECK(orvane::to_file_text(*fast) == orvane::to_file_text(*library) && *fast == *library);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // In memory where there is such a file system: each save syncs its file.
    const bool shm = access("/dev/shm", W_OK) == 0;
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "%s/orvane-fuzz-state-XXXXXX", shm ? "/dev/shm" : "/tmp");
    FUZZ_CHECK(mkdtemp(pattern));
    folder = QString::fromLocal8Bit(pattern);
    std::atexit([] { QDir(folder).removeRecursively(); });
    // Defaults create ~/Downloads: keep that in the scratch folder.
    setenv("HOME", pattern, 1);
    // The "could not load" lines would drown libFuzzer's own report.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The random part of the in-memory mark of a big number is known to no file;
    // libFuzzer can read it off a comparison, which no real file could.
    const std::string &mark = orvane::big_number_mark();
    const std::string secret = mark.substr(mark.rfind('-') + 1, mark.size() - mark.rfind('-') - 2);
    if (std::string_view(reinterpret_cast<const char *>(data), size).find(secret) != std::string_view::npos)
        return 0;
    const QString settings_file = folder + "/settings.json";
    const QString history_file = folder + "/downloads.json";
    write_file(settings_file, data, size);
    write_file(history_file, data, size);

    // Not JSON at all: certainly unreadable (the files' reader is stricter still).
    const bool not_json = !orvane::Json::accept(data, data + size);

    const orvane::Json settings = orvane::load_settings(settings_file);
    check_kept_aside("settings.json", data, size, not_json);
    FUZZ_CHECK(settings.is_object());
    use_settings(settings);
    check_round_trip(settings, settings_file, orvane::load_settings, orvane::save_settings);

    orvane::LoadedHistory loaded;
    const orvane::Json history = orvane::load_history(history_file, &loaded);
    check_kept_aside("downloads.json", data, size, not_json);
    FUZZ_CHECK(history.is_array());
    FUZZ_CHECK(orvane::load_history(history_file) == history);
    use_history(history);
    check_record_texts(history, loaded);
    check_reader_agrees(data, size);
    check_round_trip(
        history, history_file, [](const QString &path) { return orvane::load_history(path); },
        orvane::save_history);

    // Anything a save leaves beside the files goes, so every input starts alike.
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(folder + "/" + name);
    return 0;
}
