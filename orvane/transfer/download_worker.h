#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>

namespace orvane {

// What the window's row bookkeeping needs of any worker, ordinary or video:
// its row, its counters, its start time and a way to stop it. The GUI thread
// writes `row` and the cancel flag and reads the counters; the worker thread
// writes the counters. Each shared field is one atomic value.
class DownloadWorker : public QThread {
    Q_OBJECT
public:
    explicit DownloadWorker(int row, QObject *parent = nullptr)
        : QThread(parent)
        , row(row) {}

    std::atomic<int> row;
    std::atomic<std::int64_t> file_size{0};        // 0 while unknown
    std::atomic<std::int64_t> total_downloaded{0}; // bytes
    std::atomic<double> start_time{0.0};           // seconds since the Unix epoch, 0 until begun

    // GUI thread, when the row is deleted: the worker stops soon and sends nothing more.
    void cancel() { _cancelled = true; }
    bool is_cancelled() const { return _cancelled; }

    // The video road: its size is known only from its reports, and it has a
    // stage without reports (joining or converting), during which `converting`
    // is true. Its row shows the size while running and says when it converts.
    virtual bool is_video() const { return false; }
    std::atomic<bool> converting{false};

Q_SIGNALS:
    // Hides QThread::finished(); connect to &QThread::finished for the thread's end.
    void finished(int row, const QString &file_name, qint64 size);
    void error(int row, const QString &message);
    void started(int row);

protected:
    std::atomic<bool> _cancelled{false};
};

} // namespace orvane
