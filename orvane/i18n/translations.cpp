#include "orvane/i18n/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringDecoder>
#include <QTranslator>
#include <nlohmann/json.hpp>

#include "common/app_paths.h"

namespace orvane {

namespace {

// Far beyond any real settings file or language.txt; anything bigger is not worth reading.
constexpr qint64 MAX_SETTINGS_BYTES = 16 * 1024 * 1024;
constexpr qint64 MAX_LANGUAGE_FILE_BYTES = 64 * 1024;

QString g_current = QStringLiteral("en");

// Only regular files: a folder or a pipe under the expected name must not block or fail the start.
bool read_small_file(const QString &path, qint64 limit, QByteArray *out) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > limit) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    *out = file.read(limit + 1);
    return out->size() <= limit;
}

QString language_from_settings(const QString &settings_file) {
    QByteArray bytes;
    if (!read_small_file(settings_file, MAX_SETTINGS_BYTES, &bytes)) return {};
    // The non-throwing parse; every member access below checks its type first.
    const auto doc = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    const auto it = doc.find("language");
    if (it == doc.end() || !it->is_string()) return {};
    const QString code = QString::fromStdString(it->get_ref<const std::string &>());
    return is_language_code(code) ? code : QString();
}

QString language_from_file(const QString &exe_dir) {
    // An empty folder would turn into a path relative to the working directory.
    if (exe_dir.isEmpty()) return {};
    QByteArray bytes;
    if (!read_small_file(QDir(exe_dir).filePath(QStringLiteral("language.txt")), MAX_LANGUAGE_FILE_BYTES,
                         &bytes))
        return {};
    // The decoder drops a leading byte-order mark, which some installers write.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError()) return {};
    const QString code = text.trimmed();
    return is_language_code(code) ? code : QString();
}

QString language_from_locale(const QString &locale_name) {
    // Platforms also hand out "de-DE", "de_DE.UTF-8" or "de@euro"; the language part ends at any of these.
    qsizetype end = 0;
    while (end < locale_name.size() && !QStringView(u"_-.@").contains(locale_name.at(end)))
        ++end;
    const QString code = locale_name.left(end).toLower();
    return is_language_code(code) ? code : QString();
}

QString value_text(const QVariant &value) {
    // Counts may arrive as doubles (from JSON, for instance); show 3.0 as "3".
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        const double d = value.toDouble();
        if (d == double(qint64(d)) && d > -9.2e18 && d < 9.2e18) return QString::number(qint64(d));
    }
    return value.toString();
}

// One pass over the template, so braces inside a value (a file name, an error text) stay as they are.
QString fill_placeholders(const QString &text, const QVariantMap &values) {
    QString out;
    out.reserve(text.size() + 32);
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == u'{') {
            const qsizetype close = text.indexOf(u'}', i + 1);
            if (close > i + 1) {
                const QString name = text.mid(i + 1, close - i - 1);
                const auto it = values.constFind(name);
                if (!name.contains(u'{') && it != values.constEnd()) {
                    out += value_text(*it);
                    i = close + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

bool is_language_code(const QString &code) {
    return TRANSLATIONS().contains(code);
}

const TranslationTable &load_translation(const QString &code) {
    const auto &all = TRANSLATIONS();
    const auto it = all.constFind(code);
    return it != all.constEnd() ? *it : *all.constFind(QStringLiteral("en"));
}

QString detect_language(const QString &settings_file, const QString &exe_dir, const QString &locale_name) {
    QString code = language_from_settings(settings_file);
    if (code.isEmpty()) code = language_from_file(exe_dir);
    if (code.isEmpty()) code = language_from_locale(locale_name);
    return code.isEmpty() ? QStringLiteral("en") : code;
}

QString detect_language() {
    const std::string data = app_data_path();
    const std::string exe = executable_dir();
    const QString settings =
        data.empty() ? QString()
                     : QDir(QString::fromStdString(data)).filePath(QStringLiteral("settings.json"));
    return detect_language(settings, QString::fromStdString(exe), QLocale::system().name());
}

void set_current_language(const QString &code) {
    g_current = is_language_code(code) ? code : QStringLiteral("en");
}

QString current_language() {
    return g_current;
}

bool install_qt_translations() {
    auto *app = QCoreApplication::instance();
    if (!app) return false;
    // A deployment that carries Qt's translations puts them beside the program
    // (Windows); otherwise they are where Qt itself has them.
    QString folder = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations"));
    if (!QFileInfo(folder).isDir()) folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The locale's fallbacks find qtbase_pt_BR for "pt" and qtbase_zh_CN for "zh".
    auto *translator = new QTranslator(app);
    if (!translator->load(QLocale(g_current), QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

QString _t(const QString &key, const QVariantMap &values) {
    const TranslationTable &current = load_translation(g_current);
    QString text;
    if (const auto it = current.constFind(key); it != current.constEnd())
        text = *it;
    else
        text = load_translation(QStringLiteral("en")).value(key, key);
    return values.isEmpty() ? text : fill_placeholders(text, values);
}

QString _status_label(const QString &status) {
    return load_translation(g_current).value(QStringLiteral("status_") + status, status);
}

} // namespace orvane
