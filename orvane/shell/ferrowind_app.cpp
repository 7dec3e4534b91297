#include "orvane/shell/ferrowind_app.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "common/app_paths.h"
#include "orvane/i18n/translations.h"
#include "orvane/intake/links/link_predicates.h"
#include "orvane/intake/socket_listener.h"
#include "orvane/platform/platform.h"
#include "orvane/presentation/paint_pace.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/status_line.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/state/cell_texts.h"
#include "orvane/state/status.h"

namespace orvane {

namespace {
QString app_icon_path() {
    return QDir(get_base_path()).filePath("app.ico");
}

struct ColumnSpec {
    const char *header_key;
    int width;
};
constexpr ColumnSpec COLUMNS[DownloadRows::COLUMN_COUNT] = {
    {"col_actions", 150}, {"col_filename", 0},   {"col_size", 80},
    {"col_status", 105},  {"col_progress", 120}, {"col_speed", 85},
    {"col_timeleft", 85}, {"col_duration", 70},  {"col_date", 115},
};

// Calls back on every resize of the watched widget.
class ResizeWatch : public QObject {
public:
    ResizeWatch(QWidget *watched, std::function<void()> on_resize)
        : QObject(watched)
        , _on_resize(std::move(on_resize)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Resize) _on_resize();
        return false;
    }

private:
    std::function<void()> _on_resize;
};

// The widest texts each column shows, beyond its header, in the current language.
QStringList cell_samples(int column) {
    switch (column) {
    case DownloadRows::COL_SIZE:
        return {size_text(Q_INT64_C(99999) * 1048576)}; // up to 97 GiB on one line
    case DownloadRows::COL_SPEED:
        return {speed_text(1023.9 * 1024), speed_text(1023.9 * 1048576), speed_text(1023.9)};
    case DownloadRows::COL_TIMELEFT:
    case DownloadRows::COL_DURATION:
        return {time_text(59 * 60 + 59), time_text(99 * 3600 + 59 * 60)};
    case DownloadRows::COL_DATE: {
        QStringList dates = {_t("date_today") + " 00:00", _t("date_yesterday") + " 00:00"};
        for (int month = 1; month <= 12; ++month)
            dates << date_text(QDate(2000, month, 28).toString("yyyy-MM-dd") + "T00:00:00",
                               QDate(2001, 1, 1));
        return dates;
    }
    default:
        return {};
    }
}
} // namespace

FerrowindApp::FerrowindApp(const std::optional<QString> &initial_url, bool quiet_start, QWidget *parent)
    : QMainWindow(parent) {
    setWindowTitle(QString("Halcyra Orvane v") + APP_VERSION);
    setGeometry(100, 100, 1000, 600);
    if (QFileInfo::exists(app_icon_path())) setWindowIcon(QIcon(app_icon_path()));

    const QDir data(QString::fromStdString(app_data_path()));
    settings_file = data.filePath("settings.json");
    download_history_file = data.filePath("downloads.json");
    // This process owns the state from here: what a killed save left goes.
    for (const QString &file : {settings_file, download_history_file})
        remove_interrupted_saves(file);
    settings = load_settings();
    apply_speed_limit();
    downloads = load_history();
    _remove_stale_video_staging();

    light_theme = load_stylesheet("light_theme.qss");
    dark_theme = load_stylesheet("dark_theme.qss");
    apply_theme();

    setup_ui();
    _place_window();

    if (initial_url && !initial_url->isEmpty()) {
        const QString url = *initial_url;
        if (is_video_url(url.toStdString()))
            QTimer::singleShot(500, this, [this, url] { handle_new_video_url(url); });
        else
            QTimer::singleShot(100, this, [this, url] { add_download_to_queue(url); });
    }

    connect(qApp, &QCoreApplication::aboutToQuit, this, &FerrowindApp::cleanup_on_exit);

    _quiet_start = quiet_start;
    _background_started = false;
    if (!_quiet_start) _start_background_tasks();
}

FerrowindApp::~FerrowindApp() {
    // Its thread hands links to this window directly: it must end first.
    if (socket_listener) {
        socket_listener->stop();
        socket_listener->wait();
    }
    _stop_update_tasks();
}

Json FerrowindApp::load_settings() {
    return orvane::load_settings(settings_file);
}
bool FerrowindApp::save_settings() {
    return orvane::save_settings(settings, settings_file);
}
// The file's own record texts are kept for the first save (a long history's
// would otherwise all be made again), and its status counts for the status line.
Json FerrowindApp::load_history() {
    return orvane::load_history(download_history_file, &_loaded);
}
// Through the rows: they wait for their background save and know which
// finished downloads it has not written yet.
bool FerrowindApp::save_history() {
    return _rows->save_history();
}

void FerrowindApp::setup_ui() {
    auto *toolbar = new QToolBar("Main Toolbar", this);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar->toggleViewAction()->setVisible(false);
    addToolBar(toolbar);
    toolbar->show();
    if (QFileInfo::exists(app_icon_path())) {
        auto *icon = new QLabel(toolbar);
        icon->setPixmap(
            QPixmap(app_icon_path()).scaled(28, 28, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        icon->setContentsMargins(6, 0, 2, 0);
        toolbar->addWidget(icon);
    }
    auto *brand = new QLabel("Halcyra", toolbar);
    brand->setStyleSheet("font-weight: 600; font-size: 13px; margin-right: 10px;");
    toolbar->addWidget(brand);
    toolbar->addSeparator();
    QAction *add = toolbar->addAction(style()->standardIcon(QStyle::SP_FileIcon), _t("toolbar_add"));
    connect(add, &QAction::triggered, this, &FerrowindApp::add_download_dialog);
    QAction *del = toolbar->addAction(style()->standardIcon(QStyle::SP_TrashIcon), _t("toolbar_delete"));
    connect(del, &QAction::triggered, this, [this] { delete_selected_rows(); });
    toolbar->addSeparator();
    QAction *prefs =
        toolbar->addAction(style()->standardIcon(QStyle::SP_FileDialogDetailedView), _t("toolbar_settings"));
    connect(prefs, &QAction::triggered, this, &FerrowindApp::open_settings_dialog);
    _add_filter_to(toolbar);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    table = new DownloadTable(downloads, central);
    QStringList headers;
    for (const ColumnSpec &c : COLUMNS)
        headers << _t(c.header_key);
    table->setHorizontalHeaderLabels(headers);

    _rows = new DownloadRows(this, table, settings, downloads, download_history_file);
    action_delegate = new ActionDelegate(table);
    _badge_delegate = new StatusBadgeDelegate(table);
    _color_delegate = new ColorRowDelegate(table);
    // The delegates know the rows the view shows; the rows are the records'.
    _progress_delegate = new ProgressBarDelegate(
        [rows = _rows, shown = table](int view_row) -> const RowProgressBar * {
            return rows->progress_bar(shown->record_row_at(view_row));
        },
        table);
    for (int c = 0; c < DownloadRows::COLUMN_COUNT; ++c)
        table->setItemDelegateForColumn(c, _color_delegate);
    table->setItemDelegateForColumn(DownloadRows::COL_ACTIONS, action_delegate);
    table->setItemDelegateForColumn(DownloadRows::COL_STATUS, _badge_delegate);
    table->setItemDelegateForColumn(DownloadRows::COL_PROGRESS, _progress_delegate);
    connect(action_delegate, &ActionDelegate::pauseClicked, this,
            [this](int view_row) { toggle_pause(table->record_row_at(view_row)); });
    connect(action_delegate, &ActionDelegate::folderClicked, this,
            [this](int view_row) { open_folder_for_row(table->record_row_at(view_row)); });
    connect(action_delegate, &ActionDelegate::retryClicked, this,
            [this](int view_row) { retry_download_for_row(table->record_row_at(view_row)); });
    connect(action_delegate, &ActionDelegate::deleteClicked, this, [this](int view_row) {
        if (const int row = table->record_row_at(view_row); row >= 0) delete_selected_rows(row);
    });
    action_delegate->set_pause_lookup([rows = _rows, shown = table](int view_row) {
        return rows->pause_toggle_acts(shown->record_row_at(view_row));
    });
    // A status change can turn the pause toggle on or off without touching the Actions cell.
    connect(table->model(), &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top_left, const QModelIndex &bottom_right) {
                if (top_left.column() > DownloadRows::COL_STATUS ||
                    bottom_right.column() < DownloadRows::COL_STATUS)
                    return;
                for (int row = top_left.row(); row <= bottom_right.row(); ++row)
                    table->update(table->model()->index(row, DownloadRows::COL_ACTIONS));
            });
    _color_delegate->set_single_line_columns({DownloadRows::COL_SIZE, DownloadRows::COL_SPEED,
                                              DownloadRows::COL_TIMELEFT, DownloadRows::COL_DURATION,
                                              DownloadRows::COL_DATE});

    QHeaderView *header = table->horizontalHeader();
    header->setSectionResizeMode(DownloadRows::COL_FILENAME, QHeaderView::Stretch);
    // Fixed heights spare the view a size pass per row.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(42);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table);
    _fit_columns();
    new ResizeWatch(table->viewport(), [this] { _fit_file_name_column(); });

    _status_bar_label = new StatusLine(central);
    _status_bar_label->setFixedHeight(26);
    _status_bar_label->setObjectName("status_line"); // its look is the theme's
    layout->addWidget(_status_bar_label);
    _rows->set_status_label(_status_bar_label);
    _rows->set_loaded(std::exchange(_loaded, {}));
    setCentralWidget(central);
    // A screen shows about sixty frames a second; a burst of downloads asks for more.
    new PaintPace(this, 16);

    populate_table();
    // The rows, not the filter field, take the keys when the window opens.
    table->setFocus();
    setup_row_interaction();
    setup_tray_icon();
    setup_download_notices();
    update_status_bar();

    progress_timer = new QTimer(this);
    progress_timer->setInterval(200);
    // With no download in a slot a refresh changes nothing: the timer then
    // rests until one takes a slot, and the idle window wakes for nothing.
    connect(progress_timer, &QTimer::timeout, this, [this] {
        refresh_progress();
        if (active_downloads().isEmpty()) progress_timer->stop();
    });
    connect(_rows, &DownloadRows::activity_started, this, [this] {
        if (!progress_timer->isActive()) progress_timer->start();
    });
    progress_timer->start();
}

bool FerrowindApp::_dark_look() const {
    return !dark_theme.isEmpty() && styleSheet() == dark_theme;
}

void FerrowindApp::_fit_columns() {
    if (!table) return;
    QHeaderView *header = table->horizontalHeader();
    header->ensurePolished();
    table->ensurePolished();
    const QFontMetrics cell_metrics(table->font());
    // An item's text sits inside the style's focus margins, and one grid line.
    const int cell_margin =
        2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1) + 1 + 2;
    for (int c = 0; c < DownloadRows::COLUMN_COUNT; ++c) {
        if (COLUMNS[c].width <= 0) continue; // the stretching column takes what is left
        int width = qMax(COLUMNS[c].width, header->sectionSizeHint(c));
        for (const QString &sample : cell_samples(c))
            width = qMax(width, cell_metrics.horizontalAdvance(sample) + cell_margin);
        if (c == DownloadRows::COL_STATUS) {
            // The badge's label in its own font, its padding, and the cell's margin around the badge.
            const QFontMetrics badge(StatusBadgeDelegate::_badge_font(table->font()));
            for (const Status status : {Status::Queued, Status::Waiting, Status::Downloading, Status::Paused,
                                        Status::Completed, Status::Error}) {
                width = qMax(width, badge.horizontalAdvance(_status_label(status_text(status))) + 22 + 8);
            }
        }
        if (table->columnWidth(c) != width) table->setColumnWidth(c, width);
    }
    _fit_file_name_column();
}

void FerrowindApp::_fit_file_name_column() {
    // It takes the room the others leave, but never less than its header needs:
    // where that room is short the table scrolls sideways instead.
    QHeaderView *header = table->horizontalHeader();
    int others = 0;
    for (int c = 0; c < DownloadRows::COLUMN_COUNT; ++c)
        if (c != DownloadRows::COL_FILENAME) others += table->columnWidth(c);
    const int least = header->sectionSizeHint(DownloadRows::COL_FILENAME);
    // Before it is shown the view has no width of its own yet; its first resize decides.
    if (!table->isVisible() || table->viewport()->width() - others >= least) {
        if (header->sectionResizeMode(DownloadRows::COL_FILENAME) != QHeaderView::Stretch)
            header->setSectionResizeMode(DownloadRows::COL_FILENAME, QHeaderView::Stretch);
        return;
    }
    if (header->sectionResizeMode(DownloadRows::COL_FILENAME) != QHeaderView::Fixed)
        header->setSectionResizeMode(DownloadRows::COL_FILENAME, QHeaderView::Fixed);
    if (table->columnWidth(DownloadRows::COL_FILENAME) != least)
        table->setColumnWidth(DownloadRows::COL_FILENAME, least);
}

int FerrowindApp::_least_file_name_width() const {
    return std::max(LEAST_FILE_NAME_WIDTH,
                    table->horizontalHeader()->sectionSizeHint(DownloadRows::COL_FILENAME));
}

void FerrowindApp::populate_table() {
    _rows->populate_table();
}
void FerrowindApp::update_table_row(int row, const Json &record) {
    _rows->update_table_row(row, record);
}

void FerrowindApp::add_download_dialog() {
    auto *dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(_t("dlg_add_title"));
    dialog->setLabelText(_t("dlg_add_label"));
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->resize(600, 100);
    dialog->setModal(true);
    // A copied link is most likely what the user came to add; shown selected,
    // so that typing replaces it.
    if (const QString copied = QGuiApplication::clipboard()->text().trimmed();
        is_http_link(copied.toStdString()))
        dialog->setTextValue(copied);
    connect(dialog, &QInputDialog::textValueSelected, this, [this](const QString &value) {
        const QString url = value.trimmed();
        if (url.isEmpty()) return;
        if (is_video_url(url.toStdString()))
            handle_new_video_url(url);
        else
            add_download_to_queue(url);
    });
    dialog->open();
}

void FerrowindApp::_bring_to_front() {
    activateWindow();
    raise();
    request_foreground(this);
}

} // namespace orvane
