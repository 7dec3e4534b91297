/*
 * Builds the settings dialog and writes each change straight into the settings object, with no
 * separate step to confirm. The constructor creates two pages whose controls are filled from the
 * stored values, and connects the value handlers last. From then on each handler stores its value
 * and emits settings_changed, which is left to listeners to act on. Widgets with their own
 * stylesheet are recorded with a light and a dark version, so that apply_look can switch the whole
 * dialog while it is open; the controls that keep the style's own drawing get a palette instead.
 */
#include "orvane/presentation/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "orvane/i18n/translations.h"
#include "orvane/state/settings_schema.h"

namespace orvane {
namespace {

// Selected and unselected items both have a left border of 3 pixels, transparent while unselected,
// so the text doesn't shift on selection.
const char *const NAV_STYLE = R"(
QListWidget { background: #f5f6f8; border: none; border-right: 1px solid #e0e0e0; outline: 0; padding: 10px 0; font-size: 13px; }
QListWidget::item { padding: 11px 18px; border-left: 3px solid transparent; color: #555; }
QListWidget::item:selected { background: #e3eeff; color: #1a73e8; border-left: 3px solid #1a73e8; font-weight: 600; }
QListWidget::item:hover:!selected { background: #ececec; }
)";

// The same navigation on the dark theme's grounds.
const char *const NAV_DARK_STYLE = R"(
QListWidget { background: #292a2d; border: none; border-right: 1px solid #3c4043; outline: 0; padding: 10px 0; font-size: 13px; }
QListWidget::item { padding: 11px 18px; border-left: 3px solid transparent; color: #bdc1c6; }
QListWidget::item:selected { background: #394457; color: #aecbfa; border-left: 3px solid #8ab4f8; font-weight: 600; }
QListWidget::item:hover:!selected { background: #35363a; }
)";

const char *const BROWSE_STYLE =
    "QPushButton { background: #1976d2; color: #fff; border: none; border-radius: 5px; "
    "font-size: 12px; padding: 0 12px; } QPushButton:hover { background: #1565c0; }";
const char *const BROWSE_DARK_STYLE =
    "QPushButton { background: #8ab4f8; color: #202124; border: none; border-radius: 5px; "
    "font-size: 12px; padding: 0 12px; } QPushButton:hover { background: #aecbfa; }";

// Each style below has a light and a dark twin that differ in colours alone; a change of size or
// padding belongs in both, or the layout would move when the theme changes.
const char *const TITLE_STYLE = "font-size: 18px; font-weight: 700; color: #212121; margin-bottom: 4px;";
const char *const TITLE_DARK_STYLE = "font-size: 18px; font-weight: 700; color: #e8eaed; margin-bottom: 4px;";
const char *const SECTION_STYLE = "font-size: 10px; font-weight: 700; color: #9e9e9e; letter-spacing: 1px;";
const char *const SECTION_DARK_STYLE =
    "font-size: 10px; font-weight: 700; color: #9aa0a6; letter-spacing: 1px;";
const char *const LINE_STYLE = "color: #e0e0e0;";
const char *const LINE_DARK_STYLE = "color: #3c4043;";
const char *const LABEL_STYLE = "font-size: 13px; color: #212121;";
const char *const LABEL_DARK_STYLE = "font-size: 13px; color: #e8eaed;";
const char *const HINT_STYLE = "font-size: 10px; color: #9e9e9e;";
const char *const HINT_DARK_STYLE = "font-size: 10px; color: #9aa0a6;";
const char *const FOLDER_STYLE = "font-size: 12px; color: #555; background: #f5f5f5; border: 1px solid #ddd; "
                                 "border-radius: 4px; padding: 4px 8px;";
const char *const FOLDER_DARK_STYLE = "font-size: 12px; color: #bdc1c6; background: #2d2e31; "
                                      "border: 1px solid #5f6368; border-radius: 4px; padding: 4px 8px;";

// Room above the text for the marks over capitals (the dots of Ö, Ü, İ), which
// small bold fonts draw above the line's ascent.
void make_room_for_marks(QLabel *label) {
    // Polishing applies the label's stylesheet font first; measured earlier, the metrics would be
    // those of another font.
    label->ensurePolished();
    const QFontMetrics metrics = label->fontMetrics();
    // Tops are negative above the baseline: a text reaching 14 above it with an ascent of 12 gives
    // 2. With a line height of 15 the label then gets at least 18.
    const int above = -metrics.boundingRect(label->text()).top() - metrics.ascent();
    if (above <= 0) return;
    label->setMinimumHeight(metrics.height() + above + 1);
    // Aligned to the bottom, so the added height lies above the text.
    label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
}

} // namespace

// Gives a page its layout and title; the caller adds its rows below and ends with a stretch.
QVBoxLayout *SettingsDialog::_new_page(QWidget *page, const QString &title) {
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 18, 28, 18);
    layout->setSpacing(2);
    auto *label = new QLabel(title, page);
    _styled(label, TITLE_STYLE, TITLE_DARK_STYLE);
    layout->addWidget(label);
    return layout;
}

void SettingsDialog::_styled(QWidget *widget, const char *light, const char *dark) {
    // Every widget with a themed sheet has to come through here, or apply_look won't find it.
    _looks.push_back({widget, light, dark});
    widget->setStyleSheet(QString::fromUtf8(_dark ? dark : light));
}

void SettingsDialog::apply_look(bool dark) {
    if (dark == _dark) return;
    _dark = dark;
    for (const Look &look : _looks)
        if (look.widget) look.widget->setStyleSheet(QString::fromUtf8(dark ? look.dark : look.light));
    // The drop-downs, spin boxes and the checkbox keep the style's own drawing
    // (a sheet would lose their arrows); a dark palette gives them the theme.
    // Light: no palette of their own, so they inherit the dialog's again.
    QPalette palette;
    if (dark) {
        // Starting from the application's palette keeps its colours for the roles not set below.
        palette = QApplication::palette();
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Window, QColor("#202124"));
            palette.setColor(group, QPalette::WindowText, QColor("#e8eaed"));
            palette.setColor(group, QPalette::Button, QColor("#35363a"));
            palette.setColor(group, QPalette::ButtonText, QColor("#e8eaed"));
            palette.setColor(group, QPalette::Base, QColor("#2d2e31"));
            palette.setColor(group, QPalette::Text, QColor("#e8eaed"));
            palette.setColor(group, QPalette::Highlight, QColor("#394457"));
            palette.setColor(group, QPalette::HighlightedText, QColor("#ffffff"));
        }
        palette.setColor(QPalette::Disabled, QPalette::Button, QColor("#292a2d"));
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#80868b"));
        palette.setColor(QPalette::Disabled, QPalette::Text, QColor("#80868b"));
    }
    // Needs both pages built, as it touches controls from each.
    for (QWidget *control :
         std::initializer_list<QWidget *>{theme_combo, lang_combo, threads_spin, concurrent_spin,
                                          clipboard_check, notices_check, speed_limit_spin}) {
        control->setPalette(palette);
        // The sheets' own colours (a checkbox's text) come back with a new polish.
        if (!dark) {
            control->style()->unpolish(control);
            control->style()->polish(control);
        }
    }
}

// The order matters here: the pages are built before the speed box is measured, and the controls
// are connected once all is in place.
SettingsDialog::SettingsDialog(Json &settings, QWidget *parent)
    : QDialog(parent)
    , _settings(settings) {
    setWindowTitle(_t("settings_title"));
    setFixedSize(640, 440);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    nav_list = new QListWidget(this);
    nav_list->setFixedWidth(175);
    nav_list->setFocusPolicy(Qt::NoFocus);
    _styled(nav_list, NAV_STYLE, NAV_DARK_STYLE);
    // Rows here and pages below must keep the same order, since a row's number selects the page.
    nav_list->addItem(QStringLiteral("  🎨  ") + _t("settings_tab_general"));
    nav_list->addItem(QStringLiteral("  ⬇  ") + _t("settings_tab_downloads"));
    root->addWidget(nav_list);

    pages = new QStackedWidget(this);
    pages->setObjectName("settings_pages"); // the themes give the pages their ground
    pages->addWidget(_build_general());
    pages->addWidget(_build_downloads());
    root->addWidget(pages);
    // Room for the largest number with its unit, and for "No limit" in every
    // language, measured on a twin: measuring polishes a box, and one polished
    // before it is shown keeps the style's white ground in the dark theme.
    {
        QSpinBox twin;
        twin.setRange(speed_limit_spin->minimum(), speed_limit_spin->maximum());
        twin.setSuffix(speed_limit_spin->suffix());
        twin.setSpecialValueText(speed_limit_spin->specialValueText());
        constexpr int SHEET_PADDING = 16; // the themes' padding inside a field
        speed_limit_spin->setFixedWidth(twin.sizeHint().width() + SHEET_PADDING);
    }

    // Connected before a row is chosen, so choosing row 0 already goes through the same path.
    connect(nav_list, &QListWidget::currentRowChanged, pages, &QStackedWidget::setCurrentIndex);
    nav_list->setCurrentRow(0);
    _connect_controls();
}

// Headings carry both of their languages in the call instead of using _t; any stored language but
// Turkish, or none, shows the English.
void SettingsDialog::_section_header(QVBoxLayout *page, const QString &english, const QString &turkish) {
    const bool in_turkish = setting_string(_settings, SETTING_LANGUAGE) == QLatin1String("tr");
    auto *block = new QWidget;
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 14, 0, 4);
    layout->setSpacing(4);
    // Upper case puts marks over capitals, as in "Klasör" to "KLASÖR", hence the extra room below.
    auto *label = new QLabel((in_turkish ? turkish : english).toUpper(), block);
    _styled(label, SECTION_STYLE, SECTION_DARK_STYLE);
    // Called after the sheet is set, because the room depends on its font size and weight.
    make_room_for_marks(label);
    auto *line = new QFrame(block);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    _styled(line, LINE_STYLE, LINE_DARK_STYLE);
    layout->addWidget(label);
    layout->addWidget(line);
    page->addWidget(block);
}

// Lays out one setting: label and optional hint on the left, the control pushed to the right edge
// by the stretch. The control arrives without a parent and is owned by the row from here on.
void SettingsDialog::_row(QVBoxLayout *page, const QString &label_text, const QString &hint,
                          QWidget *control) {
    auto *block = new QWidget;
    auto *layout = new QHBoxLayout(block);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *label = new QLabel(label_text, block);
    _styled(label, LABEL_STYLE, LABEL_DARK_STYLE);
    texts->addWidget(label);
    // Without a hint no label is made, so the row doesn't keep an empty second line.
    if (!hint.isEmpty()) {
        auto *hint_label = new QLabel(hint, block);
        _styled(hint_label, HINT_STYLE, HINT_DARK_STYLE);
        texts->addWidget(hint_label);
    }
    layout->addLayout(texts);
    layout->addStretch();
    control->setParent(block);
    layout->addWidget(control);
    page->addWidget(block);
}

// The page is returned without a parent; adding it to the stacked widget hands over ownership.
QWidget *SettingsDialog::_build_general() {
    auto *page = new QWidget;
    QVBoxLayout *layout = _new_page(page, _t("settings_tab_general"));

    _section_header(layout, "Appearance", QString::fromUtf8("Görünüm"));
    theme_combo = new QComboBox;
    theme_combo->setFixedWidth(140);
    theme_combo->addItems({_t("theme_light"), _t("theme_dark")});
    // Index 0 is light and 1 is dark, as in the list above; a missing or unknown theme shows as
    // light.
    theme_combo->setCurrentIndex(setting_string(_settings, SETTING_THEME) == QLatin1String(THEME_DARK) ? 1
                                                                                                       : 0);
    _row(layout, _t("settings_theme"), {}, theme_combo);

    lang_combo = new QComboBox;
    lang_combo->setFixedWidth(140);
    // The language code travels as item data, which on_lang_change stores, while the user sees the
    // name.
    for (const auto &[code, name] : LANGUAGE_NAMES())
        lang_combo->addItem(name, code);
    // With no language stored, the detected one is shown but not written.
    const QString language = setting_string(_settings, SETTING_LANGUAGE).value_or(detect_language());
    // A code not in the list gives -1, and the box stays on its first entry.
    if (const int index = lang_combo->findData(language); index >= 0) lang_combo->setCurrentIndex(index);
    _row(layout, _t("settings_language"), _t("settings_lang_restart"), lang_combo);

    _section_header(layout, "Folder", QString::fromUtf8("Klasör"));
    layout->addWidget(new QLabel(_t("settings_folder"), page));
    auto *folder_row = new QHBoxLayout;
    folder_row->setContentsMargins(0, 4, 0, 4);
    folder_row->setSpacing(8);
    folder_label = new QLabel(setting_string(_settings, SETTING_DOWNLOAD_PATH).value_or(QString()), page);
    _styled(folder_label, FOLDER_STYLE, FOLDER_DARK_STYLE);
    folder_label->setWordWrap(false);
    folder_label->setSizePolicy(QSizePolicy::Ignored,
                                QSizePolicy::Preferred); // long paths never widen the page
    auto *browse = new QPushButton("  " + _t("settings_browse") + "  ", page);
    browse->setObjectName("settings_browse");
    browse->setFixedHeight(30);
    _styled(browse, BROWSE_STYLE, BROWSE_DARK_STYLE);
    // This one need not wait for _connect_controls: a click can't come from filling in values.
    connect(browse, &QPushButton::clicked, this, &SettingsDialog::choose_folder);
    folder_row->addWidget(folder_label, 1);
    folder_row->addWidget(browse);
    layout->addLayout(folder_row);

    _section_header(layout, "Behavior", QString::fromUtf8("Davranış"));
    clipboard_check = new QCheckBox;
    clipboard_check->setChecked(setting_bool(_settings, SETTING_CLIPBOARD_MONITOR));
    _row(layout, _t("settings_clipboard"), QString::fromUtf8("Copies a URL → shows download prompt"),
         clipboard_check);
    notices_check = new QCheckBox;
    notices_check->setChecked(setting_bool(_settings, SETTING_DOWNLOAD_NOTICES));
    _row(layout, _t("settings_notices"), _t("settings_notices_hint"), notices_check);

    layout->addStretch();
    return page;
}

QWidget *SettingsDialog::_build_downloads() {
    auto *page = new QWidget;
    QVBoxLayout *layout = _new_page(page, _t("settings_tab_downloads"));
    _section_header(layout, "Performance", "Performans");

    // Makes a box for one integer setting, taking its limits from the schema.
    const auto spin = [&](const IntSetting &s) {
        auto *box = new QSpinBox;
        box->setFixedWidth(80);
        // The range comes before the value: a new box allows 0 to 99 and would cut a speed limit
        // of 500 down to 99.
        box->setRange(s.minimum, s.maximum);
        box->setValue(setting_int(_settings, s)); // shown clamped; the stored value stays
        return box;
    };
    threads_spin = spin(SETTING_NUM_THREADS);
    // The limits in this hint are plain text, while the box takes its own from the schema, so a
    // change has to reach both.
    _row(layout, _t("settings_threads"), QString::fromUtf8("Parallel connections per file (1–32)"),
         threads_spin);
    concurrent_spin = spin(SETTING_CONCURRENT_DOWNLOADS);
    _row(layout, _t("settings_concurrent"), QString::fromUtf8("Max simultaneous downloads (1–10)"),
         concurrent_spin);
    speed_limit_spin = spin(SETTING_SPEED_LIMIT);
    speed_limit_spin->setSuffix(QStringLiteral(" KB/s"));
    // Shown in place of number and unit while the box is at its minimum.
    speed_limit_spin->setSpecialValueText(_t("settings_speed_unlimited"));
    speed_limit_spin->setSingleStep(100);
    speed_limit_spin->setAccelerated(true);
    _row(layout, _t("settings_speed_limit"), _t("settings_speed_limit_hint"), speed_limit_spin);

    layout->addStretch();
    return page;
}

// After every control holds its value, so that building writes nothing.
void SettingsDialog::_connect_controls() {
    // Signals that report a change of value are used, so setting a control to what it already
    // holds stores nothing.
    connect(theme_combo, &QComboBox::currentTextChanged, this, &SettingsDialog::on_theme_change);
    connect(lang_combo, &QComboBox::currentIndexChanged, this, &SettingsDialog::on_lang_change);
    connect(clipboard_check, &QCheckBox::stateChanged, this, &SettingsDialog::on_clipboard_change);
    connect(threads_spin, &QSpinBox::valueChanged, this, &SettingsDialog::on_threads_change);
    connect(concurrent_spin, &QSpinBox::valueChanged, this, &SettingsDialog::on_concurrent_change);
    connect(notices_check, &QCheckBox::stateChanged, this, &SettingsDialog::on_notices_change);
    connect(speed_limit_spin, &QSpinBox::valueChanged, this, &SettingsDialog::on_speed_limit_change);
}

void SettingsDialog::on_theme_change(const QString &text) {
    // Recognised by its translated label, so the text must be the same as the one _build_general
    // added.
    _settings[SETTING_THEME] = text == _t("theme_dark") ? THEME_DARK : THEME_LIGHT;
    Q_EMIT settings_changed();
}

void SettingsDialog::on_lang_change(int index) {
    // -1 means no entry is selected; there is no code to store.
    if (index < 0) return;
    _settings[SETTING_LANGUAGE] = lang_combo->itemData(index).toString().toStdString();
    Q_EMIT settings_changed();
}

void SettingsDialog::on_clipboard_change(int state) {
    _settings[SETTING_CLIPBOARD_MONITOR.key] = state == Qt::Checked;
    Q_EMIT settings_changed();
}

void SettingsDialog::on_threads_change(int value) {
    // Already inside the box's range. Typing counts too: entering 32 by hand stores 3, then 32,
    // with a signal for each.
    _settings[SETTING_NUM_THREADS.key] = value;
    Q_EMIT settings_changed();
}

void SettingsDialog::on_concurrent_change(int value) {
    _settings[SETTING_CONCURRENT_DOWNLOADS.key] = value;
    Q_EMIT settings_changed();
}

void SettingsDialog::on_notices_change(int state) {
    _settings[SETTING_DOWNLOAD_NOTICES.key] = state == Qt::Checked;
    Q_EMIT settings_changed();
}

void SettingsDialog::on_speed_limit_change(int value) {
    // In KB/s, as the suffix shows; with the special text showing, the box's minimum is stored.
    _settings[SETTING_SPEED_LIMIT.key] = value;
    Q_EMIT settings_changed();
}

void SettingsDialog::choose_folder() {
    // With nothing stored the start is empty, and the file dialog picks the folder itself.
    const QString start = setting_string(_settings, SETTING_DOWNLOAD_PATH).value_or(QString());
    const QString chosen = QFileDialog::getExistingDirectory(this, "Select Download Folder", start);
    if (chosen.isEmpty()) return; // cancelled: nothing changes, nothing is saved
    // Stored and shown before the signal, so that listeners already read the new folder.
    _settings[SETTING_DOWNLOAD_PATH] = chosen.toStdString();
    folder_label->setText(chosen);
    Q_EMIT settings_changed();
}

} // namespace orvane
