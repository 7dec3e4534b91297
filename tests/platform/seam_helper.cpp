// Child processes for the platform seam tests, built for both systems.
//   with SEAM_HELPER_RECORD=FILE     writes the command line it was given to
//                                    FILE (Windows: as the system passed it,
//                                    before any splitting), whatever the
//                                    arguments, and ends: a stand-in program
//   seam_helper beat FILE            appends a byte to FILE every 20 ms, 60 s long
//   seam_helper parent FILE1 FILE2   starts "beat FILE2" as its own child, then beats FILE1
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {
void beat(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::Append)) return;
    for (int i = 0; i < 3000; ++i) {
        f.write("x");
        f.flush();
        QThread::msleep(20);
    }
}

QByteArray command_line() {
#ifdef _WIN32
    return QString::fromWCharArray(GetCommandLineW()).toUtf8();
#else
    return QCoreApplication::arguments().join(QChar(0)).toUtf8();
#endif
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (const QString record = qEnvironmentVariable("SEAM_HELPER_RECORD"); !record.isEmpty()) {
        QFile f(record);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.write(command_line());
        return 0;
    }
    if (mode == "beat") {
        beat(args.value(2));
        return 0;
    }
    if (mode == "parent") {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"beat", args.value(3)});
        if (!child.waitForStarted(10000)) return 1;
        beat(args.value(2));
        return 0;
    }
    return 2;
}
