#pragma once

#include <QDate>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTableWidgetItem>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvane/state/persistence.h"
#include "orvane/transfer/engine/request_credentials.h"

class QLabel;
class QTableWidget;
class QWidget;

namespace orvane {

class DownloadThread;
class HistoryWriter;
class DownloadWorker;
class RowProgressBar;

// The table's rows and everything indexed by row: workers, slots, the queue
// and the painted progress bars. Row r shows downloads[r]. GUI thread only.
class DownloadRows : public QObject {
    Q_OBJECT
public:
    static constexpr int COLUMN_COUNT = 9;
    enum Column {
        COL_ACTIONS,
        COL_FILENAME,
        COL_SIZE,
        COL_STATUS,
        COL_PROGRESS,
        COL_SPEED,
        COL_TIMELEFT,
        COL_DURATION,
        COL_DATE
    };

    DownloadRows(QWidget *window, QTableWidget *table, Json &settings, Json &downloads, QString history_file);
    ~DownloadRows() override;

    void set_status_label(QLabel *label) { _status_bar_label = label; }

    // Row-indexed structures.
    QMap<int, DownloadWorker *> threads; // ordinary and video workers alike
    QList<int> active_downloads;
    QList<QPair<int, QString>> download_queue;
    std::vector<std::unique_ptr<RowProgressBar>> _progress_bars; // one per row, index = row
    RowProgressBar *progress_bar(int row) const;

    // Filling the table.
    void populate_table();
    void update_table_row(int row, const Json &record);

    // Bookkeeping: the only two operations that move rows.
    void insert_at_top(Json record);
    void remove_rows(const QSet<int> &rows);
    // Where the worker's row is now; -1 once its row was deleted.
    int row_of(const DownloadWorker *worker) const;

    // Queue and notifications.
    // `credentials`: what the browser's request carried, for every request of
    // this row's download and its retries in this run (memory only).
    void add_download_to_queue(const QString &url, const RequestCredentials &credentials = {});
    void check_queue();
    void _start_download_for_row(int row, const QString &url);
    // A download that takes no turn in the queue (video): its record goes on
    // top, the worker gets row 0 and a slot at once, however many are taken.
    void start_at_top(Json record, DownloadWorker *worker);
    void handle_file_exists(DownloadThread *worker, const QString &file_name);
    void download_finished(int row, const QString &file_name, qint64 size);
    void download_error(int row, const QString &message);
    void download_started(int row);

    // Progress and status line.
    void refresh_progress();
    void update_status_bar();
    QString status_bar_text() const;

    // Row actions.
    void toggle_pause(int row);
    void open_folder_for_row(int row);
    void open_folder(const Json &record);
    void retry_download_for_row(int row);
    void delete_selected_rows(std::optional<int> row = std::nullopt);

    // Record, Status cell, row tint and bar style together, as every status change needs.
    void set_row_status(int row, const QString &status);
    // Waits for the background save in flight, then writes the whole list.
    bool save_history();
    // The history file's text for the list as it stands; finished downloads
    // whose rows do not say "Completed" yet are in it as "Completed".
    std::string history_text();

    int concurrency_limit() const;
    // Call after changing a record's status other than through set_row_status.
    void statuses_changed();

private:
    void fill_row_items(int row, const Json &record, const QDate &today);
    void set_cell(int row, int column, const QString &text);
    void connect_worker(DownloadWorker *worker);
    void release_worker(DownloadWorker *worker);
    const QTableWidgetItem &_item_prototype(const QString &status);
    // Completions are saved in the background, all that arrived during a
    // save together in the next one; a row says "Completed" only once a save
    // that holds it has ended, so the file never lags behind the table.
    void _save_completions_in_background();
    void _history_saved();
    void _show_completed(const QSet<quint64> &ids);
    void _match_row_bookkeeping();
    std::unique_ptr<HistoryWriter> _history_writer;
    bool _save_in_flight = false;
    QSet<quint64> _unsaved_completions; // in no save handed over yet
    QSet<quint64> _saving_completions;  // in the save in flight
    // Each record's text in the file, made again only after it changed
    // (empty: to be made).
    std::deque<std::string> _record_texts;
    std::map<QString, std::unique_ptr<QTableWidgetItem>> _prototypes;
    quint64 _next_id = 1;
    // Counts for the status line, recounted only after a status changed.
    mutable bool _status_counts_valid = false;
    mutable qsizetype _completed_count = 0;
    mutable qsizetype _error_count = 0;

    QWidget *_window;
    QTableWidget *_table;
    QLabel *_status_bar_label = nullptr;
    Json &_settings;
    Json &_downloads;
    QString _history_file;
    // Stable identity of each row's record, so a question that stays open
    // while rows move still acts on the records it was asked about.
    std::vector<quint64> _row_ids;
    // The browser's credentials of the rows that came with some, by row id:
    // rows move without touching it. Never saved.
    std::unordered_map<quint64, RequestCredentials> _credentials;
};

} // namespace orvane
