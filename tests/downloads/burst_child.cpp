// A window, offscreen, that queues every link of a file (one per line) and
// writes "completed NAME" to standard output, unbuffered, the moment a row's
// Status cell says "Completed". The test kills it with SIGKILL in the middle.
#include <QApplication>
#include <QFile>
#include <QSet>
#include <unistd.h>

#include "common/app_paths.h"
#include "orvane/shell/ferrowind_app.h"

using namespace orvane;

int main(int argc, char *argv[]) {
    if (argc < 2) return 2;
    ensure_folder(app_data_path());
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    FerrowindApp window;
    QSet<QString> reported;
    QObject::connect(window.table->model(), &QAbstractItemModel::dataChanged, &window,
                     [&](const QModelIndex &from, const QModelIndex &to) {
                         for (int r = from.row(); r <= to.row(); ++r) {
                             const TableCell status = window.table->item(r, 3);
                             const TableCell name = window.table->item(r, 1);
                             if (!status || !name || status->text() != "Completed" ||
                                 reported.contains(name->text()))
                                 continue;
                             reported.insert(name->text());
                             const QByteArray line = "completed " + name->text().toUtf8() + "\n";
                             if (::write(STDOUT_FILENO, line.constData(), size_t(line.size())) < 0) return;
                         }
                     });
    QFile list(argv[1]);
    if (!list.open(QIODevice::ReadOnly)) return 2;
    for (const QByteArray &line : list.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) window.add_download_to_queue(QString::fromUtf8(line.trimmed()));
    return app.exec();
}
