#include "orvane/state/persistence.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "common/app_paths.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"

namespace orvane {

std::string to_file_text(const Json &value) {
    return value.dump(4, ' ', true, Json::error_handler_t::replace);
}

namespace {

bool write_atomically(const QString &path, const std::string &bytes, QString *error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

std::optional<Json> read_json_file(const QString &path, std::string *error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString().toStdString();
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    try {
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const std::exception &e) {
        *error = e.what();
        return std::nullopt;
    }
}

} // namespace

Json default_settings() {
    const QString downloads = QDir(QString::fromStdString(home_dir())).filePath("Downloads");
    QDir().mkpath(downloads);
    Json s = Json::object();
    s[SETTING_THEME] = THEME_LIGHT;
    s[SETTING_DOWNLOAD_PATH] = QDir::toNativeSeparators(downloads).toStdString();
    s[SETTING_NUM_THREADS.key] = SETTING_NUM_THREADS.fallback;
    s[SETTING_CONCURRENT_DOWNLOADS.key] = SETTING_CONCURRENT_DOWNLOADS.fallback;
    return s;
}

Json load_settings(const QString &settings_file) {
    if (QFile::exists(settings_file)) {
        std::string ignored;
        if (auto parsed = read_json_file(settings_file, &ignored); parsed && parsed->is_object()) {
            Json s = std::move(*parsed);
            for (const IntSetting &added : {SETTING_CONCURRENT_DOWNLOADS, SETTING_NUM_THREADS})
                if (!s.contains(added.key)) s[added.key] = added.fallback;
            if (!s.contains(SETTING_CLIPBOARD_MONITOR.key))
                s[SETTING_CLIPBOARD_MONITOR.key] = SETTING_CLIPBOARD_MONITOR.fallback;
            return s;
        }
    }
    return default_settings();
}

Json load_history(const QString &history_file) {
    if (!QFile::exists(history_file)) return Json::array();
    std::string error;
    auto parsed = read_json_file(history_file, &error);
    if (parsed && !parsed->is_array()) error = "the history is not a list of records";
    if (parsed && parsed->is_array()) {
        for (const Json &record : *parsed) {
            if (!record.is_object()) {
                error = "a history record is not an object";
                break;
            }
        }
        if (error.empty()) {
            for (Json &record : *parsed) {
                auto it = record.find("status");
                if (it != record.end() && it->is_string()) {
                    const auto st = status_from_text(it->get_ref<const std::string &>());
                    if (st == Status::Downloading || st == Status::Queued || st == Status::Waiting)
                        *it = status_file_text(Status::Error);
                }
            }
            return std::move(*parsed);
        }
    }
    std::cout << "Could not load history: " << error << std::endl;
    return Json::array();
}

bool save_settings(const Json &settings, const QString &settings_file) {
    QString error;
    if (write_atomically(settings_file, to_file_text(settings), &error)) return true;
    std::cout << "Error saving settings: " << error.toStdString() << std::endl;
    return false;
}

bool save_history(const Json &downloads, const QString &history_file) {
    QString error;
    if (write_atomically(history_file, to_file_text(downloads), &error)) return true;
    std::cout << "Error saving history: " << error.toStdString() << std::endl;
    return false;
}

int setting_int(const Json &settings, const char *key, int fallback, int minimum, int maximum) {
    if (!settings.is_object()) return fallback;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_number_integer()) return fallback;
    // A hand-edited value outside the dialog's range is used clamped; the file keeps it.
    const std::int64_t v = it->is_number_unsigned()
                               ? std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                               : it->get<std::int64_t>();
    return int(std::clamp<std::int64_t>(v, minimum, maximum));
}

bool setting_bool(const Json &settings, const char *key, bool fallback) {
    if (!settings.is_object()) return fallback;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

std::optional<QString> setting_string(const Json &settings, const char *key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string &>());
}

std::optional<QString> record_optional_string(const Json &record, const char *key) {
    return setting_string(record, key);
}

QString record_string(const Json &record, const char *key, const QString &fallback) {
    return record_optional_string(record, key).value_or(fallback);
}

std::int64_t record_size(const Json &record) {
    if (!record.is_object()) return 0;
    auto it = record.find("size");
    if (it == record.end() || !it->is_number()) return 0;
    if (it->is_number_float()) {
        const double d = it->get<double>();
        return d > 0 && d < 9.2e18 ? std::int64_t(d) : 0;
    }
    if (it->is_number_unsigned())
        return std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    return it->get<std::int64_t>();
}

double now_unix_seconds() {
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

QString now_iso_local() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const long micros = long(duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &secs);
#else
    localtime_r(&secs, &local);
#endif
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    QString text = QString::fromLatin1(buf);
    if (micros > 0) text += QString::asprintf(".%06ld", micros);
    return text;
}

} // namespace orvane
