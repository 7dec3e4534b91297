#pragma once

#include <QHash>
#include <QString>
#include <QVariantMap>
#include <utility>
#include <vector>

namespace orvane {

using TranslationTable = QHash<QString, QString>;

// Language code and the language's own name, in the order the settings list shows.
const std::vector<std::pair<QString, QString>> &LANGUAGE_NAMES();

bool is_language_code(const QString &code);

// Code to table for all thirteen languages, built once on first use; read-only.
const QHash<QString, TranslationTable> &TRANSLATIONS();

// The table of a language; the English table for an unknown code.
const TranslationTable &load_translation(const QString &code);

// The four sources in order: the `language` member of the settings file, the
// trimmed "language.txt" in exe_dir, the language part of locale_name, "en".
// Every unusable source is skipped silently.
QString detect_language(const QString &settings_file, const QString &exe_dir, const QString &locale_name);
// Same, with the app data folder's settings.json, the executable's folder and
// the user's default locale.
QString detect_language();

// Fixed once at start, before any window exists. GUI thread only afterwards.
// A code that is not one of the thirteen selects English.
void set_current_language(const QString &code);
QString current_language();

// Loads Qt's own texts (standard buttons, input dialogs) in the current
// language into the application: qtbase_<lang>.qm from Qt's translations
// folder, or from "translations" beside the program on Windows. Call once the
// QCoreApplication exists. False when no file serves the language (Qt's
// English texts stay).
bool install_qt_translations();

// Text of key in the current language, else English, else the key; "{name}"
// placeholders are filled only when at least one value is given. Placeholders
// without a value and braces inside the values are left as they are.
QString _t(const QString &key, const QVariantMap &values = {});
// The current language's text for "status_" + status, else status unchanged.
QString _status_label(const QString &status);

} // namespace orvane
