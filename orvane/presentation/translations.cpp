// Placeholder until the full table lands: English only.
#include "orvane/presentation/translations.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <nlohmann/json.hpp>

#include "common/app_paths.h"

namespace orvane {

namespace {
// Holds whatever code was set last, without a check against is_language_code; the table lookup
// gives English for every code.
QString g_current = QStringLiteral("en");

TranslationTable english()
{
    // Status keys are "status_" plus the exact status text, trailing dots included, because
    // _status_label builds them that way. Names in braces are placeholders that _t fills in.
    return {
        {"toolbar_add", "Add New"}, {"toolbar_delete", "Delete Selected"}, {"toolbar_settings", "Settings"},
        {"col_actions", "Actions"}, {"col_filename", "File Name"}, {"col_size", "Size"},
        {"col_status", "Status"}, {"col_progress", "Progress"}, {"col_speed", "Speed"},
        {"col_timeleft", "Time Left"}, {"col_duration", "Duration"}, {"col_date", "Date Added"},
        {"status_Completed", "Completed"}, {"status_Error", "Error"}, {"status_Downloading", "Downloading"},
        {"status_Paused", "Paused"}, {"status_Queued", "Queued"}, {"status_Waiting...", "Waiting..."},
        {"date_today", "Today"}, {"date_yesterday", "Yesterday"},
        {"sb_downloading", "downloading"}, {"sb_completed", "completed"}, {"sb_error", "error"},
        {"sb_total", "Total"}, {"sb_items", "items"}, {"sb_speed", "Speed"}, {"sb_ready", "Ready"},
        {"dlg_add_title", "Add New Download"}, {"dlg_add_label", "Enter URL:"},
        {"dlg_delete_title", "Confirm Deletion"}, {"dlg_delete_msg", "Are you sure you want to delete {n} item(s)?"},
        {"dlg_no_sel_title", "No Selection"}, {"dlg_no_sel_msg", "Please select one or more rows to delete."},
        {"dlg_exists_title", "File Exists"},
        {"dlg_exists_text", "The file '{name}' already exists in the download folder."},
        {"dlg_exists_info", "What would you like to do?"}, {"btn_overwrite", "Overwrite"},
        {"btn_rename", "Rename"}, {"btn_cancel", "Cancel"}, {"err_download_title", "Download Error"},
        {"err_download_msg", "An error occurred for item in row {row}:\n{message}"},
        {"err_folder_title", "Folder Not Found"}, {"err_folder_msg", "The download folder could not be found."},
        {"tray_show", "Show"}, {"tray_quit", "Quit"},
    };
}
} // namespace

const std::vector<std::pair<QString, QString>> &LANGUAGE_NAMES()
{
    static const std::vector<std::pair<QString, QString>> names = {{"en", "English"}};
    return names;
}

bool is_language_code(const QString &code) { return code == "en"; }

const TranslationTable &load_translation(const QString &)
{
    // Built once and kept until exit, so callers may hold on to the reference.
    static const TranslationTable en = english();
    return en;
}

// Both overloads answer "en" whatever they are given, which is the one code is_language_code
// accepts.
QString detect_language(const QString &, const QString &, const QString &) { return "en"; }
QString detect_language() { return "en"; }
void set_current_language(const QString &code) { g_current = code; }
QString current_language() { return g_current; }

QString _t(const QString &key, const QVariantMap &values)
{
    // A key without an entry comes back as its own text, so a gap shows up as the key rather than
    // as an empty label.
    QString text = load_translation(g_current).value(key, key);
    // Each value replaces its name in braces: {"n", 3} turns "delete {n} item(s)?" into "delete 3
    // item(s)?". Placeholders without a value stay in the text.
    for (auto it = values.begin(); it != values.end(); ++it)
        text.replace("{" + it.key() + "}", it.value().toString());
    return text;
}

QString _status_label(const QString &status)
{
    // "Waiting..." is looked up as "status_Waiting...". A status without an entry is returned as
    // it came, without the prefix.
    return load_translation(g_current).value("status_" + status, status);
}

} // namespace orvane
