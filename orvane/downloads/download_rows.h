#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvane/state/persistence.h"
#include "orvane/transfer/engine/request_credentials.h"

class QLabel;
class QMessageBox;
class QTimer;
class QWidget;

namespace orvane {

class DownloadTable;
class DownloadThread;
class HistoryWriter;
class DownloadWorker;
class RowProgressBar;

// The painted progress bars, one per row (index = row), each made when first
// asked for: until then a row's bar is the one a fill from its record gives.
// A history of 100,000 rows so holds bars for the rows that were drawn or ran.
class RowBars {
public:
    using Bar = std::unique_ptr<RowProgressBar>;
    explicit RowBars(std::function<Bar(std::size_t row)> make);
    ~RowBars();
    // The row's bar, made now if it has none yet.
    Bar &operator[](std::size_t row);
    // The row's bar as it stands, null if not made: for moving rows around.
    Bar &slot(std::size_t row) { return _bars[row]; }
    std::size_t size() const { return _bars.size(); }
    // n rows, none with a bar made.
    void reset(std::size_t n);
    void resize(std::size_t n);
    void insert_at_top(std::size_t k);

private:
    std::vector<Bar> _bars;
    std::function<Bar(std::size_t)> _make;
};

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
    // The Time Left cell of a video row while the extractor joins or converts
    // (a fixed English text, as every text of the video road).
    static constexpr const char VIDEO_CONVERTING_TEXT[] = "Converting…";

    DownloadRows(QWidget *window, DownloadTable *table, Json &settings, Json &downloads,
                 QString history_file);
    ~DownloadRows() override;

    void set_status_label(QLabel *label) { _status_bar_label = label; }

    // Row-indexed structures.
    QMap<int, DownloadWorker *> threads; // ordinary and video workers alike
    QList<int> active_downloads;
    QList<QPair<int, QString>> download_queue;
    RowBars _progress_bars;
    // Made if the row has none yet; null past the rows.
    RowProgressBar *progress_bar(int row);

    // Filling the table.
    // What the read of the list found (load_history): its record texts and
    // status counts, taken by the next populate_table when they match it.
    void set_loaded(LoadedHistory loaded) { _loaded = std::move(loaded); }
    void populate_table();
    // The row shows the record from now on: the list holds it.
    void update_table_row(int row, const Json &record);

    // Bookkeeping: the only two operations that move rows.
    void insert_at_top(Json record);
    // Records in the order they came: the last one ends up on top.
    void insert_all_at_top(std::vector<Json> records);
    void remove_rows(const QSet<int> &rows);
    // Where the worker's row is now; -1 once its row was deleted.
    int row_of(const DownloadWorker *worker) const;
    // At exit: stops every running worker and waits for them, at most `wait_ms`
    // in all, so that each removes what only its run needed (part files, locks,
    // its staging folder). Nothing is reported; the rows keep their statuses.
    void stop_workers(int wait_ms);
    // A row's identity while rows move, and where that row is now (-1: deleted).
    quint64 row_id(int row) const;
    int row_of_id(quint64 id) const;

    // Queue and notifications.
    // `credentials`: what the browser's request carried, for every request of
    // this row's download and its retries in this run (memory only).
    void add_download_to_queue(const QString &url, const RequestCredentials &credentials = {});
    // As add_download_to_queue for each link in turn, with one shift of the rows;
    // `credentials` is empty or holds one entry per link.
    void add_downloads_to_queue(const QStringList &urls,
                                const std::vector<RequestCredentials> &credentials = {});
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
    // A word for the user in front of the status line, for a few seconds.
    void show_notice(const QString &text);
    static constexpr int NOTICE_MS = 6000;

Q_SIGNALS:
    // A download took a slot while none was taken: the refresh has work again.
    void activity_started();

public:
    // Row actions.
    // Whether toggle_pause changes anything on the row (a running ordinary download).
    bool pause_toggle_acts(int row) const;
    void toggle_pause(int row);
    void open_folder_for_row(int row);
    void open_folder(const Json &record);
    void retry_download_for_row(int row);
    void delete_selected_rows(std::optional<int> row = std::nullopt);
    // A completed row's file, opened with the desktop's program for its type
    // (a program asks first); a file that is gone, or that nothing opens, is
    // said in a box. Any other row changes nothing.
    void open_file_for_row(int row);
    // The row is completed and its file is still there.
    bool file_openable(int row) const;
    // The rows among those given that the pause toggle acts on and that are
    // running (pausable) or paused (resumable).
    QList<int> pausable_rows(const QList<int> &rows) const;
    QList<int> resumable_rows(const QList<int> &rows) const;
    // The given rows through the pause toggle, each once.
    void toggle_pause_rows(const QList<int> &rows);
    QList<int> completed_rows(const QList<int> &rows) const;
    // Asks, then takes those of the given rows that are completed out of the
    // table and the history; no file on disk is touched.
    void clear_completed_rows(const QList<int> &rows);

    // Record, Status cell, row tint and bar style together, as every status change needs.
    void set_row_status(int row, const QString &status);
    // Waits for the background save in flight, then writes the whole list.
    bool save_history();
    // The history file's text for the list as it stands; finished downloads
    // whose rows do not say "Completed" yet are in it as "Completed".
    std::string history_text();

    // The failure text that the error box showed for the row, this run only;
    // empty for any other row.
    QString error_text(int row) const;
    // The failure box open now (one at a time), or null.
    QMessageBox *failure_box() const;
    // Failures whose box waits for the one open to close.
    qsizetype failures_waiting() const { return _failures_waiting.size(); }

    int concurrency_limit() const;
    // Call after changing a record's status other than through set_row_status.
    void statuses_changed();

Q_SIGNALS:
    // A download ended: its row says "Completed" (the file holds it) or "Error".
    void download_ended(quint64 row_id, const QString &file_name, bool completed);

private:
    // A fresh bar for the row's status, as a fill from its record gives it.
    static std::unique_ptr<RowProgressBar> _fresh_bar(const QString &status);
    void _make_bar(int row, const QString &status);
    bool _refresh_video_row(int row, const DownloadWorker &worker, std::int64_t size);
    void connect_worker(DownloadWorker *worker);
    void release_worker(DownloadWorker *worker);
    // Completions are saved in the background, all that arrived during a
    // save together in the next one; a row says "Completed" only once a save
    // that holds it has ended, so the file never lags behind the table.
    void _save_completions_in_background();
    // A background save of what is unsaved: at once when `urgent`, when no
    // download runs or waits, or when SAVE_PACE save-lengths have passed
    // since the last one began (at most MAX_SAVE_GAP_MS); else the pacer
    // starts it then. While downloads run, the history's saves so take about
    // a sixteenth of a core: at 100,000 records each one writes tens of
    // megabytes. A completion is thus in the file, and
    // its row says so, within about a second plus a save while downloads
    // run, at once otherwise: what a crash of Orvane may lose is never
    // shown as Completed.
    static constexpr int SAVE_PACE = 16;
    static constexpr int MAX_SAVE_GAP_MS = 1000;
    void _request_background_save(bool urgent);
    QTimer *_save_pacer = nullptr;
    QElapsedTimer _save_clock; // since the start of the last background save
    void _history_saved(bool ok);
    // A failed save is shown once, and again only after one succeeded.
    void _report_history_save(bool ok);
    bool _history_save_failed = false;
    void _show_completed(const QSet<quint64> &ids);
    void _match_row_bookkeeping();
    void _match_idle_rows_to_records();
    // Moves the status line's counts by delta for the record's status, while
    // they are valid.
    void _count_status(const Json &record, int delta);
    std::unique_ptr<HistoryWriter> _history_writer;
    bool _save_in_flight = false;
    QSet<quint64> _unsaved_completions; // in no save handed over yet
    QSet<quint64> _saving_completions;  // in the save in flight
    // What must wait until the file holds the list as it stands (an error's
    // box): run after the next save, in order.
    void _after_save(std::function<void()> then);
    QList<std::function<void()>> _unsaved_waiters; // for a save not handed over yet
    QList<std::function<void()>> _saving_waiters;  // for the save in flight
    // Each record's text in the file, made again only after it changed
    // (empty: to be made).
    std::deque<RecordText> _record_texts;
    LoadedHistory _loaded;
    void _make_record_text(std::size_t row);
    // Every record's text, made where missing.
    std::vector<RecordText> _record_texts_now();
    void _make_texts_ahead();
    QTimer *_texts_ahead = nullptr;
    std::size_t _texts_ahead_row = 0;
    quint64 _next_id = 1;
    // Counts for the status line, recounted only after a status changed.
    mutable bool _status_counts_valid = false;
    mutable qsizetype _completed_count = 0;
    mutable qsizetype _error_count = 0;

    QString _notice;
    QElapsedTimer _notice_clock;

    QWidget *_window;
    DownloadTable *_table;
    QLabel *_status_bar_label = nullptr;
    Json &_settings;
    Json &_downloads;
    QString _history_file;
    // Stable identity of each row's record, so a question that stays open
    // while rows move still acts on the records it was asked about.
    std::vector<quint64> _row_ids;
    QHash<quint64, QString> _error_texts; // by row id: not in the history file
    // Failure boxes open one at a time, in the order the failures came; the
    // others wait (row id and message), and each shows its row as it stands
    // when it opens.
    struct Failure {
        quint64 id;
        QString message;
    };
    QList<Failure> _failures_waiting;
    QPointer<QMessageBox> _failure_box;
    void _add_failure_box(quint64 id, const QString &message);
    void _open_next_failure_box();
    void _update_failures_waiting();
    // The browser's credentials of the rows that came with some, by row id:
    // rows move without touching it. Never saved.
    std::unordered_map<quint64, RequestCredentials> _credentials;
};

} // namespace orvane
