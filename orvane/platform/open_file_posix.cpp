#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "orvane/platform/open_file.h"

namespace orvane {

bool open_with_default_program(const QString &file_path, QString *error) {
    QProcess opener;
    opener.setProgram("xdg-open");
    opener.setArguments({file_path});
    if (opener.startDetached()) return true;
    // Without xdg-open the desktop's own services may still know a program.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(file_path))) return true;
    if (error) *error = opener.errorString();
    return false;
}

bool opening_runs_program(const QString &file_path) {
    const QFileInfo info(file_path);
    // A launcher entry runs its command; a file marked executable may be run
    // instead of shown.
    return info.suffix().compare("desktop", Qt::CaseInsensitive) == 0 ||
           (info.isFile() && info.isExecutable());
}

} // namespace orvane
