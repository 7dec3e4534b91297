#include "orvane/platform/open_file.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <windows.h>

#include <shellapi.h> // needs windows.h first

namespace orvane {

bool open_with_default_program(const QString &file_path, QString *error) {
    const std::wstring path = QDir::toNativeSeparators(file_path).toStdWString();
    // Values above 32 mean success; the others are error codes.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return true;
    if (error) {
        switch (result) {
        case SE_ERR_NOASSOC:
            *error = "No program is associated with this type of file.";
            break;
        case SE_ERR_ACCESSDENIED:
            *error = "Access denied.";
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            *error = "The file was not found.";
            break;
        default:
            *error = QString("The system could not open the file (code %1).").arg(qlonglong(result));
        }
    }
    return false;
}

bool opening_runs_program(const QString &file_path) {
    // What the shell runs, or hands to an interpreter or installer, on "open".
    static const QStringList RUNS = {"appref-ms", "bat", "cmd", "com", "cpl", "exe",  "hta",  "jar", "js",
                                     "jse",       "lnk", "msc", "msi", "msp", "msix", "appx", "pif", "ps1",
                                     "reg",       "scr", "url", "vbe", "vbs", "wsf",  "wsh"};
    return RUNS.contains(QFileInfo(file_path).suffix(), Qt::CaseInsensitive);
}

} // namespace orvane
