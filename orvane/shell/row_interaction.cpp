// The usual desktop ways to act on rows: a context menu, keys and tooltips.
// Each calls the same operation as the row's icon or the toolbar.
#include <QClipboard>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMouseEvent>
#include <QPersistentModelIndex>
#include <QShortcut>
#include <QTextDocument>
#include <QToolTip>
#include <algorithm>

#include "orvane/i18n/translations.h"
#include "orvane/intake/clipboard_monitor.h"
#include "orvane/intake/links/link_predicates.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/status.h"

namespace orvane {

namespace {

// Tooltips are made when asked for, so nothing is kept or refreshed per row.
class RowToolTips : public QObject {
public:
    RowToolTips(FerrowindApp *window, QWidget *viewport)
        : QObject(viewport)
        , _window(window)
        , _viewport(viewport) {}

    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::ToolTip) return false;
        const auto *help = static_cast<QHelpEvent *>(event);
        QRect area;
        const QString text = _window->_row_tooltip(help->pos(), &area);
        if (text.isEmpty()) {
            QToolTip::hideText();
            return false; // the cell's delegate may still have one
        }
        // As plain text: names, links and failure texts come from outside.
        QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(text), _viewport, area);
        return true;
    }

private:
    FerrowindApp *_window;
    QWidget *_viewport;
};

// A double-click on a row opens its file; on one of the row's icons, whose
// press already acted, it does nothing more.
class RowDoubleClicks : public QObject {
public:
    RowDoubleClicks(FerrowindApp *window, QWidget *viewport)
        : QObject(viewport)
        , _window(window) {}

    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::MouseButtonDblClick) return false;
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        DownloadTable *table = _window->table;
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = table->indexAt(pos);
        if (!index.isValid()) return false;
        if (index.column() == DownloadRows::COL_ACTIONS) {
            for (const QRect &area : ActionDelegate::_action_areas(table->visualRect(index)))
                if (area.contains(pos)) return false;
        }
        _window->open_file_for_row(table->record_row(index));
        return false; // the view goes on as with any double-click
    }

private:
    FerrowindApp *_window;
};

QString record_text(const Json &record, const char *key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

void FerrowindApp::setup_row_interaction() {
    table->viewport()->installEventFilter(new RowToolTips(this, table->viewport()));
    table->viewport()->installEventFilter(new RowDoubleClicks(this, table->viewport()));
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QWidget::customContextMenuRequested, this, &FerrowindApp::_show_row_menu);

    const auto on_key = [this](const QKeySequence &keys, auto slot) {
        auto *shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    on_key(QKeySequence::Delete, [this] { delete_selected_rows(); });
    on_key(QKeySequence::New, &FerrowindApp::add_download_dialog);
    on_key(QKeySequence::Paste, &FerrowindApp::paste_link);
    on_key(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), &FerrowindApp::add_links_dialog);
    const auto open_current = [this] {
        if (table->currentIndex().isValid()) open_folder_for_row(table->currentRow());
    };
    // On the rows only: Enter in the filter field is the field's.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *shortcut = new QShortcut(QKeySequence(key), table);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, open_current);
    }
}

QString FerrowindApp::_row_tooltip(const QPoint &viewport_pos, QRect *area) const {
    const QModelIndex index = table->indexAt(viewport_pos);
    const int row = table->record_row(index);
    if (row < 0 || row >= int(downloads.size())) return {};
    const QRect cell = table->visualRect(index);
    if (area) *area = cell;
    const Json &record = downloads[std::size_t(row)];
    const TableCell status = table->item(row, DownloadRows::COL_STATUS);
    const QString status_key = status ? status->text() : QString();
    switch (index.column()) {
    case DownloadRows::COL_ACTIONS: {
        // The pause icon shows play on a paused row (the delegate's rule).
        const bool paused = status_key == status_text(Status::Paused);
        const QString commands[4] = {_t(paused ? "row_resume" : "row_pause"), _t("row_open_folder"),
                                     _t("row_retry"), _t("row_delete")};
        const auto areas = ActionDelegate::_action_areas(cell);
        for (std::size_t i = 0; i < areas.size(); ++i) {
            if (!areas[i].contains(viewport_pos)) continue;
            if (area) *area = areas[i];
            return commands[i];
        }
        return {};
    }
    case DownloadRows::COL_FILENAME: {
        const QString name = table->item(row, DownloadRows::COL_FILENAME)
                                 ? table->item(row, DownloadRows::COL_FILENAME)->text()
                                 : QString();
        const QString url = record_text(record, "url");
        return url.isEmpty() ? name : name + "\n" + url;
    }
    case DownloadRows::COL_STATUS:
        return status_key == status_text(Status::Error) ? _rows->error_text(row) : QString();
    default:
        return {};
    }
}

void FerrowindApp::_show_row_menu(const QPoint &viewport_pos) {
    auto *menu = new QMenu(table);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QModelIndex index = table->indexAt(viewport_pos);
    const int row = table->record_row(index);
    if (row >= 0 && row < int(downloads.size())) _add_row_entries(menu, index);
    // What acts on the whole table, here on the rows shown.
    menu->addAction(_t("menu_add_links"), this, &FerrowindApp::add_links_dialog);
    menu->addSeparator();
    const QList<int> shown = table->shown_rows();
    menu->addAction(_t("menu_pause_all"), this, &FerrowindApp::pause_all)
        ->setEnabled(!_rows->pausable_rows(shown).isEmpty());
    menu->addAction(_t("menu_resume_all"), this, &FerrowindApp::resume_all)
        ->setEnabled(!_rows->resumable_rows(shown).isEmpty());
    menu->addAction(_t("menu_clear_completed"), this, &FerrowindApp::clear_completed)
        ->setEnabled(!_rows->completed_rows(shown).isEmpty());
    menu->popup(table->viewport()->mapToGlobal(viewport_pos));
}

void FerrowindApp::_add_row_entries(QMenu *menu, const QModelIndex &index) {
    const int row = table->record_row(index);
    QItemSelectionModel *selection = table->selectionModel();
    // A click outside the selection acts on that row alone, as file managers do.
    if (!selection->isRowSelected(index.row(), QModelIndex()))
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    // Persistent: rows inserted on top while the menu is open move these along.
    const QPersistentModelIndex clicked(index);
    QList<QPersistentModelIndex> chosen;
    for (const QModelIndex &r : selection->selectedRows())
        chosen.append(QPersistentModelIndex(r));
    const auto row_of = [this](const QPersistentModelIndex &i) { return table->record_row(i); };

    if (_rows->file_openable(row)) {
        // What a double-click on the row does.
        QAction *open = menu->addAction(_t("row_open_file"), this,
                                        [this, clicked, row_of] { open_file_for_row(row_of(clicked)); });
        menu->setDefaultAction(open);
    }
    menu->addAction(_t("row_open_folder"), this,
                    [this, clicked, row_of] { open_folder_for_row(row_of(clicked)); });
    const QString url = record_text(downloads[std::size_t(row)], "url");
    QAction *copy = menu->addAction(_t("row_copy_link"), this, [this, url] {
        // Our own copy is no new link to offer.
        if (_clipboard_monitor) _clipboard_monitor->reset(url);
        QGuiApplication::clipboard()->setText(url);
    });
    copy->setEnabled(!url.isEmpty());
    menu->addAction(_t("row_retry"), this, [this, chosen, row_of] {
        // Oldest first, so the new rows keep the order of the old ones; each
        // retry puts a row on top and the persistent indexes move with it.
        QList<QPersistentModelIndex> order = chosen;
        std::sort(order.begin(), order.end(),
                  [row_of](const auto &a, const auto &b) { return row_of(a) > row_of(b); });
        for (const QPersistentModelIndex &r : std::as_const(order))
            if (const int retried = row_of(r); retried >= 0) retry_download_for_row(retried);
    });
    if (_rows->pause_toggle_acts(row)) {
        const bool paused = table->item(row, DownloadRows::COL_STATUS) &&
                            table->item(row, DownloadRows::COL_STATUS)->text() == status_text(Status::Paused);
        menu->addAction(_t(paused ? "row_resume" : "row_pause"), this, [this, clicked, row_of] {
            // toggle_pause acts only where it should; a row that ended since changes nothing.
            toggle_pause(row_of(clicked));
        });
    }
    menu->addSeparator();
    menu->addAction(_t("row_delete"), this, [this, chosen, clicked, row_of] {
        if (chosen.size() > 1)
            delete_selected_rows();
        else if (row_of(clicked) >= 0)
            delete_selected_rows(row_of(clicked));
    });
    menu->addSeparator();
}

void FerrowindApp::open_file_for_row(int row) {
    _rows->open_file_for_row(row);
}

void FerrowindApp::pause_all() {
    _rows->toggle_pause_rows(_rows->pausable_rows(table->shown_rows()));
}

void FerrowindApp::resume_all() {
    _rows->toggle_pause_rows(_rows->resumable_rows(table->shown_rows()));
}

void FerrowindApp::clear_completed() {
    _rows->clear_completed_rows(table->shown_rows());
}

void FerrowindApp::paste_link() {
    const QString text = QGuiApplication::clipboard()->text().trimmed();
    if (!is_http_link(text.toStdString())) return;
    if (_clipboard_monitor) _clipboard_monitor->reset(text); // taken: no prompt for it
    if (is_video_url(text.toStdString()))
        handle_new_video_url(text);
    else
        add_download_to_queue(text);
}

} // namespace orvane
