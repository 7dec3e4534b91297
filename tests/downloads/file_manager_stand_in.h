#pragma once
// A stand-in file manager that adds the arguments of each call, one a line,
// to DIR/calls.log: a script named xdg-open on PATH on Linux; on Windows the
// recorder as explorer.exe in the current folder, which Windows searches
// before its own folders.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QSysInfo>

namespace orvane::test {

inline bool file_manager_is_explorer() {
    return QSysInfo::productType() == QLatin1String("windows");
}

inline bool install_file_manager_stand_in(const QString &dir, const QByteArray &script) {
    if (file_manager_is_explorer()) {
        const QString recorder =
            QDir(QCoreApplication::applicationDirPath()).filePath("stand_in_recorder.exe");
        if (!QFile::copy(recorder, QDir(dir).filePath("explorer.exe"))) return false;
        qputenv("ORVANE_TEST_RECORD", QDir::toNativeSeparators(QDir(dir).filePath("calls.log")).toUtf8());
        return QDir::setCurrent(dir);
    }
    QFile file(QDir(dir).filePath("xdg-open"));
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(script);
    file.close();
    if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) return false;
    qputenv("PATH", dir.toUtf8() + ":" + qgetenv("PATH"));
    return true;
}

// What the stand-in records when the window opens `folder`.
inline QString file_manager_call_for_folder(const QString &folder) {
    return file_manager_is_explorer() ? QDir::toNativeSeparators(folder) : folder;
}

// What it records when the window shows `file`: explorer selects the file,
// xdg-open opens its folder.
inline QString file_manager_call_for_file(const QString &file) {
    if (file_manager_is_explorer()) return "/select,\n" + QDir::toNativeSeparators(file);
    return QFileInfo(file).absolutePath();
}

} // namespace orvane::test
