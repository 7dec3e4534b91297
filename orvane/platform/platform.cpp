#include "orvane/platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "common/app_paths.h"

namespace orvane {

QString get_base_path() {
    // applicationDirPath() needs an application object, so a call made before one exists takes the
    // folder from executable_dir().
    QString exe_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                   : QString::fromStdString(executable_dir());
    const QDir dir(exe_dir);
    // For an executable in /opt/x/bin this gives /opt/x/share/orvane. If neither this folder nor
    // "resources" exists, the executable's own folder is returned, so the result is not proof that
    // the resources are there.
    const QString shared = QDir::cleanPath(dir.filePath("../share/orvane"));
    if (QFileInfo(shared).isDir()) return shared;
    const QString beside = dir.filePath("resources");
    if (QFileInfo(beside).isDir()) return beside;
    return exe_dir;
}

} // namespace orvane
