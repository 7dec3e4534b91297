// The filter at the right of the toolbar: a text that the file name or the
// link must hold, and one status. The table shows what passes; every command
// on rows acts on those alone.
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QShortcut>
#include <QSizePolicy>
#include <QToolBar>
#include <QToolButton>
#include <functional>

#include "orvane/i18n/translations.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/status.h"

namespace orvane {

namespace {
// The search readies itself when the field takes the focus, before the first key.
class FilterFocus : public QObject {
public:
    FilterFocus(QLineEdit *field, std::function<void()> on_focus)
        : QObject(field)
        , _on_focus(std::move(on_focus)) {
        field->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::FocusIn) _on_focus();
        return false;
    }

private:
    std::function<void()> _on_focus;
};

// The choice's entries: none for all, or the status keys each one shows.
QList<QStringList> status_choices() {
    return {
        {},
        // A waiting download holds its slot already: it counts as downloading,
        // as in the status line.
        {status_text(Status::Downloading), status_text(Status::Waiting)},
        {status_text(Status::Queued)},
        {status_text(Status::Paused)},
        {status_text(Status::Completed)},
        {status_text(Status::Error)},
    };
}
} // namespace

void FerrowindApp::_add_filter_to(QToolBar *toolbar) {
    auto *gap = new QWidget(toolbar);
    gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(gap);

    _filter_field = new QLineEdit(toolbar);
    _filter_field->setObjectName("filter_field");
    _filter_field->setPlaceholderText(_t("filter_placeholder"));
    _filter_field->setClearButtonEnabled(true);
    _filter_field->setMinimumWidth(180);
    _filter_field->setMaximumWidth(260);
    toolbar->addWidget(_filter_field);

    _filter_status = new QComboBox(toolbar);
    _filter_status->setObjectName("filter_status");
    const QList<QStringList> choices = status_choices();
    _filter_status->addItem(_t("filter_all"), QStringList());
    for (qsizetype i = 1; i < choices.size(); ++i)
        _filter_status->addItem(_status_label(choices[i].first()), choices[i]);
    _filter_status->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto *spacing = new QWidget(toolbar); // keeps the choice off the window's edge
    spacing->setFixedWidth(6);
    toolbar->addWidget(_filter_status);
    toolbar->addWidget(spacing);

    new FilterFocus(_filter_field, [this] {
        if (table) table->filter()->prepare();
    });
    connect(_filter_field, &QLineEdit::textChanged, this, &FerrowindApp::_apply_filter);
    // Typed, then on to the rows it shows.
    connect(_filter_field, &QLineEdit::returnPressed, this, [this] {
        if (table) table->setFocus(Qt::OtherFocusReason);
    });
    connect(_filter_status, &QComboBox::currentIndexChanged, this, &FerrowindApp::_apply_filter);

    auto *find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this, toolbar] {
        // In a narrow window the field sits in the toolbar's overflow, where
        // it can take no focus until that is open; opened at once, not grown
        // into view, so that the keys typed next reach the field.
        if (!_filter_field->isVisible())
            if (auto *more = toolbar->findChild<QToolButton *>("qt_toolbar_ext_button");
                more && more->isVisible()) {
                const bool animated = isAnimated();
                setAnimated(false);
                more->click();
                setAnimated(animated);
            }
        _filter_field->setFocus(Qt::ShortcutFocusReason);
        _filter_field->selectAll();
    });
    // From the field or the table alike: typed, looked, back to every row.
    auto *clear = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(clear, &QShortcut::activated, _filter_field, &QLineEdit::clear);
}

void FerrowindApp::_apply_filter() {
    if (!table || !_filter_field || !_filter_status) return;
    table->filter()->set_criteria(_filter_field->text(), _filter_status->currentData().toStringList());
}

} // namespace orvane
