#include "orvane/shell/ferrowind_app.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "common/app_paths.h"
#include "orvane/i18n/translations.h"
#include "orvane/intake/links/link_predicates.h"
#include "orvane/platform/platform.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/state/cell_texts.h"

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
} // namespace

FerrowindApp::FerrowindApp(const std::optional<QString> &initial_url, bool quiet_start, QWidget *parent)
    : QMainWindow(parent) {
    setWindowTitle(QString("Halcyra Orvane v") + APP_VERSION);
    setGeometry(100, 100, 1000, 600);
    if (QFileInfo::exists(app_icon_path())) setWindowIcon(QIcon(app_icon_path()));

    const QDir data(QString::fromStdString(app_data_path()));
    settings_file = data.filePath("settings.json");
    download_history_file = data.filePath("downloads.json");
    settings = load_settings();
    downloads = load_history();

    light_theme = load_stylesheet("light_theme.qss");
    dark_theme = load_stylesheet("dark_theme.qss");
    apply_theme();

    setup_ui();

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
    _stop_update_tasks();
}

Json FerrowindApp::load_settings() {
    return orvane::load_settings(settings_file);
}
bool FerrowindApp::save_settings() {
    return orvane::save_settings(settings, settings_file);
}
Json FerrowindApp::load_history() {
    return orvane::load_history(download_history_file);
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

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    table = new QTableWidget(central);
    table->setColumnCount(DownloadRows::COLUMN_COUNT);
    QStringList headers;
    for (const ColumnSpec &c : COLUMNS)
        headers << _t(c.header_key);
    table->setHorizontalHeaderLabels(headers);

    _rows = new DownloadRows(this, table, settings, downloads, download_history_file);
    action_delegate = new ActionDelegate(table);
    _badge_delegate = new StatusBadgeDelegate(table);
    _color_delegate = new ColorRowDelegate(table);
    _progress_delegate = new ProgressBarDelegate(
        [rows = _rows](int row) -> const RowProgressBar * { return rows->progress_bar(row); }, table);
    for (int c = 0; c < DownloadRows::COLUMN_COUNT; ++c)
        table->setItemDelegateForColumn(c, _color_delegate);
    table->setItemDelegateForColumn(DownloadRows::COL_ACTIONS, action_delegate);
    table->setItemDelegateForColumn(DownloadRows::COL_STATUS, _badge_delegate);
    table->setItemDelegateForColumn(DownloadRows::COL_PROGRESS, _progress_delegate);
    connect(action_delegate, &ActionDelegate::pauseClicked, this, &FerrowindApp::toggle_pause);
    connect(action_delegate, &ActionDelegate::folderClicked, this, &FerrowindApp::open_folder_for_row);
    connect(action_delegate, &ActionDelegate::retryClicked, this, &FerrowindApp::retry_download_for_row);
    connect(action_delegate, &ActionDelegate::deleteClicked, this,
            [this](int row) { delete_selected_rows(row); });

    QHeaderView *header = table->horizontalHeader();
    for (int c = 0; c < DownloadRows::COLUMN_COUNT; ++c)
        if (COLUMNS[c].width > 0) table->setColumnWidth(c, COLUMNS[c].width);
    header->setSectionResizeMode(DownloadRows::COL_FILENAME, QHeaderView::Stretch);
    // Fixed heights spare the view a size pass per row.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(42);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table);

    _status_bar_label = new QLabel(central);
    _status_bar_label->setFixedHeight(26);
    _status_bar_label->setStyleSheet("background: #e8eaed; color: #444; padding: 0px 10px; font-size: 12px; "
                                     "border-top: 1px solid #d0d0d0;");
    layout->addWidget(_status_bar_label);
    _rows->set_status_label(_status_bar_label);
    setCentralWidget(central);

    populate_table();
    setup_tray_icon();
    update_status_bar();

    progress_timer = new QTimer(this);
    progress_timer->setInterval(200);
    connect(progress_timer, &QTimer::timeout, this, &FerrowindApp::refresh_progress);
    progress_timer->start();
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

void FerrowindApp::add_download_to_queue(const QString &url) {
    _rows->add_download_to_queue(url);
}
void FerrowindApp::check_queue() {
    _rows->check_queue();
}
void FerrowindApp::refresh_progress() {
    _rows->refresh_progress();
}
void FerrowindApp::update_status_bar() {
    _rows->update_status_bar();
}
void FerrowindApp::toggle_pause(int row) {
    _rows->toggle_pause(row);
}
void FerrowindApp::open_folder_for_row(int row) {
    _rows->open_folder_for_row(row);
}
void FerrowindApp::retry_download_for_row(int row) {
    _rows->retry_download_for_row(row);
}
void FerrowindApp::delete_selected_rows(std::optional<int> row) {
    _rows->delete_selected_rows(row);
}

void FerrowindApp::handle_new_url(const QString &url, const HandoffCredentials &credentials) {
    RequestCredentials carried;
    carried.referrer = credentials.referrer;
    carried.user_agent = credentials.user_agent;
    for (const HandoffCookie &c : credentials.cookies)
        carried.cookies.push_back({c.name, c.value, c.domain, c.path, c.secure, c.host_only, c.expires});
    _rows->add_download_to_queue(url, carried);
    show();
    _bring_to_front();
}

} // namespace orvane
