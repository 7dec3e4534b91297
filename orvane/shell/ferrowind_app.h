#pragma once

#include <QMainWindow>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <optional>

#include "common/handoff.h"
#include "common/version.h"
#include "orvane/downloads/download_rows.h"
#include "orvane/downloads/download_table.h"
#include "orvane/shell/start_args.h"
#include "orvane/state/persistence.h"
#include "orvane/video/video_download_thread.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressDialog;
class QToolBar;
class QSystemTrayIcon;
class QTimer;

namespace orvane {

class ActionDelegate;
class ClipboardMonitor;
class DownloadNotices;
class DownloadPromptBubble;
class SocketListener;
class ColorRowDelegate;
class ProgressBarDelegate;
class InstallerDownloader;
class RowProgressBar;
class SettingsDialog;
class StatusBadgeDelegate;
class UpdateChecker;
class UsagePing;
class WingetInstaller;

// The main window: owns the settings, the history, the table and every
// worker. Operations live in the folders that own them; this class wires them.
class FerrowindApp : public QMainWindow {
    Q_OBJECT
public:
    explicit FerrowindApp(const std::optional<QString> &initial_url = std::nullopt, bool quiet_start = false,
                          QWidget *parent = nullptr);
    ~FerrowindApp() override;

    // persistent state
    QString settings_file;
    QString download_history_file;
    Json settings;
    Json downloads;
    Json load_settings();
    bool save_settings();
    Json load_history();
    bool save_history();

    // presentation
    QString light_theme;
    QString dark_theme;
    QString load_stylesheet(const QString &file_name);
    void apply_theme();

    // table and window
    DownloadTable *table = nullptr;
    ActionDelegate *action_delegate = nullptr;
    StatusBadgeDelegate *_badge_delegate = nullptr;
    ColorRowDelegate *_color_delegate = nullptr;
    ProgressBarDelegate *_progress_delegate = nullptr;
    QLabel *_status_bar_label = nullptr;
    QTimer *progress_timer = nullptr;
    void setup_ui();
    void populate_table();
    void update_table_row(int row, const Json &record);
    void add_download_dialog();
    void _bring_to_front();
    // Widens a column beyond its least width where its header, its badges or
    // its cell texts in the current language need it, measured with the fonts
    // they are drawn in. Once at set-up and after each theme change.
    void _fit_columns();
    void _fit_file_name_column();
    // File Name in the first start's window: at least this, and its header whole.
    int _least_file_name_width() const;
    static constexpr int LEAST_FILE_NAME_WIDTH = 200;
    // Where the window comes back (window_place.cpp): as the user left it, or
    // on the first start at the usual place, as wide as the columns of the
    // language need, up to the screen.
    void _place_window();
    int _first_window_width() const;
    // Into the settings object, which the exit writes; only once shown.
    void _remember_window_place();
    bool _shown_once = false;
    // The dark sheet is the one applied (a missing file shows the toolkit's light look).
    bool _dark_look() const;

    // downloads
    DownloadRows &rows() { return *_rows; }
    QMap<int, DownloadWorker *> &threads() { return _rows->threads; }
    QList<int> &active_downloads() { return _rows->active_downloads; }
    QList<QPair<int, QString>> &download_queue() { return _rows->download_queue; }
    RowBars &_progress_bars() { return _rows->_progress_bars; }
    void add_download_to_queue(const QString &url);
    void check_queue();
    void handle_new_url(const QString &url, const HandoffCredentials &credentials = {});
    void refresh_progress();
    void update_status_bar();
    void toggle_pause(int row);
    void open_folder_for_row(int row);
    void retry_download_for_row(int row);
    void delete_selected_rows(std::optional<int> row = std::nullopt);

    // shell: a context menu, keys and tooltips on rows (row_interaction.cpp)
    void setup_row_interaction();
    // The table's menu: the row's entries when a row is at that point, then the table's.
    void _show_row_menu(const QPoint &viewport_pos);
    void _add_row_entries(QMenu *menu, const QModelIndex &index);
    // The tooltip at a point of the table's viewport (empty: none) and the
    // area in which it holds.
    QString _row_tooltip(const QPoint &viewport_pos, QRect *area = nullptr) const;
    // Ctrl+V: a link on the clipboard takes the road that Add New gives it.
    void paste_link();
    // A completed row's file in the desktop's program for it (double-click, the menu).
    void open_file_for_row(int row);
    // The table's menu: on the rows shown, each through the row's own command.
    void pause_all();
    void resume_all();
    void clear_completed();

    // shell: several links at once (add_links.cpp)
    void add_links_dialog();
    // Every http or https link in the text, in order, each through the door
    // Add New gives it; says in the status line how many. Returns that number.
    int add_links(const QString &text);

    // shell: the filter at the right of the toolbar (row_filter.cpp)
    QLineEdit *_filter_field = nullptr;
    QComboBox *_filter_status = nullptr;
    void _add_filter_to(QToolBar *toolbar);
    void _apply_filter();

    // video
    void handle_new_video_url(const QString &url);
    void _start_video_download(const QString &url, const FormatOption &option,
                               const std::optional<QString> &ffmpeg_path);
    void _prompt_ffmpeg_then_start(const QString &url, const FormatOption &option);
    void _run_winget_install(const QString &url, const FormatOption &option);
    void _on_winget_done(bool success, const QString &result, const QString &url, const FormatOption &option);
    QPointer<QProgressDialog> _winget_progress;
    QPointer<WingetInstaller> _winget_thread;
    // Requests for FFmpeg made while an installation runs: they wait for it.
    QList<QPair<QString, FormatOption>> _waiting_for_ffmpeg;
    // One format dialog at a time: links that arrive meanwhile wait in order,
    // each with the bubble (if any) that stays open until its choice is made.
    void _request_video_choice(const QString &url, QDialog *bubble);
    void _open_next_video_choice();
    QPointer<QDialog> _format_dialog;
    QPointer<QDialog> _ffmpeg_prompt; // the open "FFmpeg Required" question
    QList<QPair<QString, QPointer<QDialog>>> _waiting_video_choices;
    QString _video_download_folder() const;
    void _remove_stale_video_staging();

    // shell: tray messages when downloads end while the window is hidden (notice_flow.cpp)
    DownloadNotices *_notices = nullptr;
    void setup_download_notices();
    void _on_download_notice_clicked();
    // Which message the tray shows last: a click on it is for that one.
    enum class TrayMessage { none, update, download_notice };
    TrayMessage _tray_message = TrayMessage::none;

    // shell: tray, background start, exit
    QSystemTrayIcon *tray_icon = nullptr;
    bool _quiet_start = false;
    bool _background_started = false;
    bool _quitting = false;
    void setup_tray_icon();
    void toggle_visibility();
    void _start_background_tasks();
    // The one way out: the tray's "Quit", a close without a tray, a signal.
    void quit_application();
    void cleanup_on_exit();

    // settings
    QPointer<SettingsDialog> _settings_dialog; // the open one, if any
    void open_settings_dialog();
    void handle_settings_changed();
    // The speed_limit setting for every running and later download, at once.
    void apply_speed_limit();

    // update and usage ping
    struct PendingUpdate {
        QString version, download_url, notes, signature;
    };
    std::optional<PendingUpdate> _pending_update;
    // Empty: the build's service and key (update_service.h); tests set their own.
    QString _service_url;
    std::optional<QString> _update_public_key;
    UpdateChecker *_update_checker = nullptr;
    UsagePing *_usage_ping = nullptr;
    QPointer<InstallerDownloader> _installer_downloader;
    QPointer<QProgressDialog> _update_progress;
    void _start_update_check();
    void _start_usage_ping();
    void _on_update_available(const QString &version, const QString &download_url, const QString &notes,
                              const QString &signature);
    void _show_update_dialog_from_tray();
    void _show_update_dialog(const QString &version, const QString &download_url, const QString &notes);
    void _download_and_install(const QString &download_url);
    void _on_installer_ready(const QString &file_path);
    void _on_installer_failed(const QString &message);
    void _stop_update_tasks();

    // intake: hand-off listener, clipboard monitor and its prompts
    SocketListener *socket_listener = nullptr;
    ClipboardMonitor *_clipboard_monitor = nullptr;
    QList<DownloadPromptBubble *> _prompt_bubbles;
    void start_socket_listener();
    void start_clipboard_monitor();
    // Starts or stops watching as the clipboard_monitor setting says; for
    // every change of settings.
    void apply_clipboard_monitor_setting();
    void show_clipboard_prompt(const QString &url);
    void _on_clipboard_download(const QString &url);
    // Links from the listener wait here for the next turn of the event loop.
    // The listener's thread puts them here itself, before it acknowledges
    // them: at quit the window takes what is left into the history.
    QMutex _arriving_lock;
    QStringList _arriving_urls;
    std::vector<RequestCredentials> _arriving_credentials; // one per arriving link
    void _take_arriving_url(const QString &url, const HandoffCredentials &credentials); // any thread
    void _add_arrived_urls();

Q_SIGNALS:
    // The background start's timers firing, just before their task starts.
    void update_check_due();
    void usage_ping_due();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    DownloadRows *_rows = nullptr;
    // What the last load_history found beside the records, for the rows.
    LoadedHistory _loaded;
};

// The browser's credentials of a hand-off as the download's requests carry them.
RequestCredentials carried_credentials(const HandoffCredentials &credentials);

} // namespace orvane
