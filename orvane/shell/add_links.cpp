// Several links at once: a text with links in it, every one of them queued
// in order, each through the door that Add New gives a single link.
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "orvane/i18n/translations.h"
#include "orvane/intake/links/link_predicates.h"
#include "orvane/shell/ferrowind_app.h"

namespace orvane {

namespace {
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
    // Copied links are most likely what the user came to add; selected, so
    // that typing or a paste replaces them.
    if (const QString copied = QGuiApplication::clipboard()->text(); !links_in(copied).isEmpty()) {
        field->setPlainText(copied);
        field->selectAll();
    }
    count();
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
