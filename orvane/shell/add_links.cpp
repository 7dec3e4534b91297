// Several links at once: a text with links in it, every one of them queued
// in order, each through the door that Add New gives a single link.
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>
#include <functional>

#include "orvane/i18n/translations.h"
#include "orvane/intake/links/link_predicates.h"
#include "orvane/shell/ferrowind_app.h"

namespace orvane {

namespace {
// The field takes Enter for a new line, and Ctrl+Enter too unless it is taken first.
class CtrlEnter : public QObject {
public:
    CtrlEnter(QWidget *field, std::function<void()> on_keys)
        : QObject(field)
        , _on_keys(std::move(on_keys)) {
        field->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            !(key->modifiers() & Qt::ControlModifier))
            return false;
        if (event->type() == QEvent::KeyPress) _on_keys();
        event->accept();
        return true;
    }

private:
    std::function<void()> _on_keys;
};

QStringList links_in(const QString &text) {
    QStringList links;
    for (const std::string &link : find_http_links(text.toStdString()))
        links << QString::fromStdString(link);
    return links;
}
} // namespace

void FerrowindApp::add_links_dialog() {
    auto *dialog = new QDialog(this);
    dialog->setObjectName("add_links_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(_t("dlg_links_title"));
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    auto *label = new QLabel(_t("dlg_links_label"), dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto *field = new QPlainTextEdit(dialog);
    field->setLineWrapMode(QPlainTextEdit::NoWrap);
    field->setTabChangesFocus(true);
    label->setBuddy(field);
    layout->addWidget(field, 1);
    auto *found = new QLabel(dialog);
    found->setObjectName("links_found");
    layout->addWidget(found);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttons);
    dialog->resize(600, 320);

    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    const auto count = [found, ok, field] {
        const qsizetype n = links_in(field->toPlainText()).size();
        found->setText(_t("dlg_links_found", {{"n", int(n)}}));
        ok->setEnabled(n > 0);
    };
    connect(field, &QPlainTextEdit::textChanged, dialog, count);
    // Copied links are most likely what the user came to add. Not selected,
    // and the cursor on a line of its own below them: Enter there must not
    // replace them, and a paste of the same text again adds nothing, as each
    // link counts once.
    if (QString copied = QGuiApplication::clipboard()->text(); !links_in(copied).isEmpty()) {
        if (!copied.endsWith('\n')) copied += '\n';
        field->setPlainText(copied);
        field->moveCursor(QTextCursor::End);
    }
    count();
    // Enter belongs to the field; Ctrl+Enter adds, as OK does.
    new CtrlEnter(field, [ok] {
        if (ok->isEnabled()) ok->click();
    });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog, field] {
        const QString text = field->toPlainText();
        dialog->accept();
        add_links(text);
    });
    dialog->open();
    field->setFocus();
}

int FerrowindApp::add_links(const QString &text) {
    const QStringList links = links_in(text);
    if (links.isEmpty()) return 0;
    // The ordinary ones go into the queue together, in order; each video link
    // waits for its format choice, one after the other.
    QStringList ordinary;
    QStringList videos;
    for (const QString &link : links)
        (is_video_url(link.toStdString()) ? videos : ordinary) << link;
    _rows->add_downloads_to_queue(ordinary);
    for (const QString &link : std::as_const(videos))
        handle_new_video_url(link);
    _rows->show_notice(_t("sb_links_added", {{"n", int(links.size())}}));
    return int(links.size());
}

} // namespace orvane
