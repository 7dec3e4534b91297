#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include "orvane/i18n/translations.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace orvane;

namespace {

// The languages coverage() runs over. A new language must be added here as well as in
// language_names(), which pins names and count separately.
const QStringList CODES = {"en", "tr", "de", "fr", "es", "pt", "ru", "ja", "it", "nl", "zh", "ko", "hi"};

// Keys that only English and Turkish carry.
const QStringList EN_TR_ONLY = {"update_title",       "update_balloon",     "update_now",
                                "update_later",       "update_downloading", "update_error",
                                "update_notes_label", "settings_clipboard", "clipboard_detected",
                                "clipboard_download", "clipboard_ignore"};

// The order is part of the contract: telling_status_names() pairs entry i with entry i of each
// row's list.
const QStringList STATUS_KEYS = {"Completed", "Error", "Downloading", "Paused", "Queued", "Waiting..."};

// Marks a file that is not created at all. An empty byte array is a different case: there the file
// exists and holds no bytes.
const QByteArray MISSING = "<missing>";

// Returns the {...} parts sorted, so a translation may put them in another order than English.
// Repeats are kept: a text using {n} twice does not match one using it once.
QStringList placeholders(const QString &text) {
    static const QRegularExpression re(QStringLiteral("\\{[^{}]*\\}"));
    QStringList out;
    for (const auto &m : re.globalMatch(text))
        out << m.captured(0);
    out.sort();
    return out;
}

// A short write counts as failure too. The file is closed when f goes out of scope, so its bytes
// are flushed before the caller goes on to read them.
bool write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself but
// supplies the rows for the slot it is named after, so both names must change together.
class TestTranslations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, also after a failed one, so
    // no language setting leaks into the next run.
    void cleanup() { set_current_language("en"); }

    void language_names();
    void coverage_data();
    void coverage();
    void telling_status_names_data();
    void telling_status_names();
    void telling_placeholder_texts_data();
    void telling_placeholder_texts();
    void unknown_code_loads_english();

    void detect_language_sources_data();
    void detect_language_sources();
    void detect_language_skips_odd_files();
    void detect_language_default_sources();

    void lookup_data();
    void lookup();
    void status_label_data();
    void status_label();
    void current_language_is_always_a_code();
};

void TestTranslations::language_names() {
    const std::vector<std::pair<QString, QString>> expected = {
        {"en", "English"},    {"tr", "Türkçe"},  {"de", "Deutsch"}, {"fr", "Français"}, {"es", "Español"},
        {"pt", "Português"},  {"ru", "Русский"}, {"ja", "日本語"},  {"it", "Italiano"}, {"nl", "Nederlands"},
        {"zh", "中文(简体)"}, {"ko", "한국어"},  {"hi", "हिन्दी"},
    };
    // Compares the order of the list as well as the names.
    QCOMPARE(LANGUAGE_NAMES(), expected);
    // Together with the loop below this rules out stray tables: the 13 expected codes are distinct
    // and each must be present, which leaves no room for another.
    QCOMPARE(TRANSLATIONS().size(), 13);
    for (const auto &[code, name] : expected) {
        QVERIFY2(is_language_code(code), qPrintable(code));
        QVERIFY2(TRANSLATIONS().contains(code), qPrintable(code));
    }
    // Codes must match exactly: no change of case, no trimming of spaces and no cutting off of a
    // territory.
    for (const char *other : {"", "EN", "en_US", "pl", " en", "zh-CN"})
        QVERIFY2(!is_language_code(other), other);
}

void TestTranslations::coverage_data() {
    QTest::addColumn<QString>("code");
    for (const QString &code : CODES)
        QTest::newRow(qPrintable(code)) << code;
}

// Every language has exactly its key set, no empty text, and the placeholders of the English text.
void TestTranslations::coverage() {
    QFETCH(QString, code);
    const TranslationTable &en = TRANSLATIONS().value("en");
    QCOMPARE(en.size(), 106);
    const TranslationTable &table = TRANSLATIONS().value(code);

    QSet<QString> expected_keys(en.keyBegin(), en.keyEnd());
    if (code != "en" && code != "tr") {
        for (const QString &k : EN_TR_ONLY) {
            QVERIFY2(expected_keys.remove(k), qPrintable(k));
        }
        QCOMPARE(expected_keys.size(), 95);
    }
    const QSet<QString> keys(table.keyBegin(), table.keyEnd());
    QCOMPARE(keys - expected_keys, QSet<QString>());
    QCOMPARE(expected_keys - keys, QSet<QString>());

    int differs = 0;
    for (auto it = table.begin(); it != table.end(); ++it) {
        const QString where = code + " " + it.key();
        QVERIFY2(!it.value().trimmed().isEmpty(), qPrintable(where));
        QVERIFY2(it.value() == it.value().trimmed(), qPrintable(where));
        QVERIFY2(placeholders(it.value()) == placeholders(en.value(it.key())), qPrintable(where));
        // A literal "\n" (backslash, n) instead of a line break is a typing slip.
        QVERIFY2(!it.value().contains("\\n"), qPrintable(where));
        QVERIFY2(!it.value().contains(QChar::ReplacementCharacter), qPrintable(where));
        if (it.value() != en.value(it.key())) ++differs;
    }
    // Guards against a table filled from the wrong language.
    if (code != "en") QVERIFY2(differs > table.size() / 2, qPrintable(QString::number(differs)));
}

void TestTranslations::telling_status_names_data() {
    // Each list below must hold six names in the order of STATUS_KEYS.
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("names");
    // Completed, Error, Downloading, Paused, Queued, Waiting...
    QTest::newRow("en") << "en"
                        << QStringList{"Completed", "Error", "Downloading", "Paused", "Queued", "Waiting..."};
    QTest::newRow("tr") << "tr" << QStringList{"Tamamlandı",   "Hata",     "İndiriliyor",
                                               "Duraklatıldı", "Kuyrukta", "Bekliyor..."};
    QTest::newRow("de") << "de" << QStringList{"Fertig",   "Fehler",        "Lädt...",
                                               "Pausiert", "Warteschlange", "Warte..."};
    QTest::newRow("fr") << "fr" << QStringList{"Terminé",  "Erreur",     "Téléchargement",
                                               "En pause", "En attente", "Attente..."};
    QTest::newRow("es") << "es" << QStringList{"Completado", "Error",   "Descargando",
                                               "Pausado",    "En cola", "Esperando..."};
    QTest::newRow("pt") << "pt" << QStringList{"Concluído", "Erro",    "Baixando",
                                               "Pausado",   "Na fila", "Aguardando..."};
    QTest::newRow("ru") << "ru" << QStringList{"Завершено", "Ошибка",    "Загрузка",
                                               "Пауза",     "В очереди", "Ожидание..."};
    QTest::newRow("ja") << "ja"
                        << QStringList{"完了", "エラー", "ダウンロード中", "一時停止", "待機中", "準備中..."};
    QTest::newRow("it") << "it" << QStringList{"Completato", "Errore",  "Download in corso",
                                               "In pausa",   "In coda", "In attesa..."};
    QTest::newRow("nl") << "nl" << QStringList{"Voltooid",   "Fout",        "Downloaden",
                                               "Gepauzeerd", "In wachtrij", "Wachten..."};
    QTest::newRow("zh") << "zh" << QStringList{"已完成", "错误", "下载中", "已暂停", "队列中", "等待中..."};
    QTest::newRow("ko") << "ko"
                        << QStringList{"완료", "오류", "다운로드 중", "일시정지", "대기 중", "준비 중..."};
    QTest::newRow("hi") << "hi"
                        << QStringList{"पूर्ण", "त्रुटि", "डाउनलोड हो रहा है", "रुका हुआ", "कतार में", "प्रतीक्षा..."};
}

// Through both the table and the badge lookup, so a wrong "status_" prefix shows up too.
void TestTranslations::telling_status_names() {
    QFETCH(QString, code);
    QFETCH(QStringList, names);
    // Needed for _status_label(), which takes no language. load_translation() gets the code
    // directly and would work without it.
    set_current_language(code);
    for (int i = 0; i < STATUS_KEYS.size(); ++i) {
        // For "tr" and "Paused" this reads the key status_Paused and expects "Duraklatıldı"; the
        // next line must reach the same text from the bare status.
        QCOMPARE(load_translation(code).value("status_" + STATUS_KEYS[i]), names[i]);
        QCOMPARE(_status_label(STATUS_KEYS[i]), names[i]);
    }
}

// Pins exact wording. coverage() compares only placeholders, so it would accept a text stored
// under the wrong key if both use the same ones.
void TestTranslations::telling_placeholder_texts_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    // One entry per language with its texts for three keys. The loop below turns the 12 entries
    // into 36 rows, named for instance "de dlg_delete_msg".
    const struct {
        const char *code, *del, *exists, *err;
    } rows[] = {
        {"tr", "{n} öğeyi silmek istediğinizden emin misiniz?",
         "'{name}' dosyası indirme klasöründe zaten mevcut.", "{row}. satırda hata oluştu:\n{message}"},
        {"de", "{n} Element(e) wirklich löschen?",
         "Die Datei '{name}' ist bereits im Download-Ordner vorhanden.", "Fehler in Zeile {row}:\n{message}"},
        {"fr", "Supprimer {n} élément(s) ?",
         "Le fichier '{name}' existe déjà dans le dossier de téléchargement.",
         "Erreur à la ligne {row} :\n{message}"},
        {"es", "¿Eliminar {n} elemento(s)?", "El archivo '{name}' ya existe en la carpeta de descargas.",
         "Error en la fila {row}:\n{message}"},
        {"pt", "Excluir {n} item(ns)?", "O arquivo '{name}' já existe na pasta de downloads.",
         "Erro na linha {row}:\n{message}"},
        {"ru", "Удалить {n} элемент(ов)?", "Файл '{name}' уже есть в папке загрузок.",
         "Ошибка в строке {row}:\n{message}"},
        {"ja", "{n}件を削除しますか?", "'{name}' はすでにダウンロードフォルダに存在します。",
         "行 {row} でエラーが発生しました:\n{message}"},
        {"it", "Eliminare {n} elemento/i?", "Il file '{name}' esiste già nella cartella di download.",
         "Errore alla riga {row}:\n{message}"},
        {"nl", "{n} item(s) verwijderen?", "Het bestand '{name}' bestaat al in de downloadmap.",
         "Fout in rij {row}:\n{message}"},
        {"zh", "确定要删除 {n} 个项目吗?", "文件 '{name}' 已存在于下载文件夹中。",
         "第 {row} 行发生错误:\n{message}"},
        {"ko", "{n}개 항목을 삭제하시겠습니까?", "'{name}' 파일이 다운로드 폴더에 이미 있습니다.",
         "{row}번 행에서 오류 발생:\n{message}"},
        {"hi", "{n} आइटम हटाएं?", "'{name}' फ़ाइल डाउनलोड फ़ोल्डर में पहले से मौजूद है।",
         "पंक्ति {row} में त्रुटि:\n{message}"},
    };
    for (const auto &r : rows) {
        // addRow() formats the row name like printf. The texts are UTF-8 literals, hence the
        // explicit fromUtf8().
        QTest::addRow("%s dlg_delete_msg", r.code) << r.code << "dlg_delete_msg" << QString::fromUtf8(r.del);
        QTest::addRow("%s dlg_exists_text", r.code)
            << r.code << "dlg_exists_text" << QString::fromUtf8(r.exists);
        QTest::addRow("%s err_download_msg", r.code)
            << r.code << "err_download_msg" << QString::fromUtf8(r.err);
    }
    // The two update texts are listed apart from the loop because of the other languages only
    // Turkish and English carry them.
    QTest::newRow("tr update_balloon") << "tr"
                                       << "update_balloon"
                                       << "Orvane {version} hazır. Şimdi güncellensin mi?";
    QTest::newRow("tr update_error") << "tr"
                                     << "update_error"
                                     << "İndirme başarısız:\n{message}";
    QTest::newRow("en update_balloon") << "en"
                                       << "update_balloon"
                                       << "Orvane {version} is ready. Update now?";
    QTest::newRow("en err_download_msg") << "en"
                                         << "err_download_msg"
                                         << "An error occurred for item in row {row}:\n{message}";
}

void TestTranslations::telling_placeholder_texts() {
    QFETCH(QString, code);
    QFETCH(QString, key);
    QFETCH(QString, text);
    // Reads the table and not _t(), so the text is compared with its placeholders still unfilled.
    QCOMPARE(load_translation(code).value(key), text);
}

void TestTranslations::unknown_code_loads_english() {
    const TranslationTable *en = &load_translation("en");
    // Compares addresses: an unknown code must yield the English table itself, not an equal copy.
    // "EN" and "de_DE" show that this function neither lowers case nor cuts off a territory.
    for (const char *code : {"", "xx", "EN", "de_DE", "pl"})
        QVERIFY2(&load_translation(code) == en, code);
    // Shows that a known code still gets its own table, which the address checks alone would not.
    QCOMPARE(load_translation("de").value("col_size"), QString("Größe"));
}

// Each row gives the bytes of settings.json, the bytes of language.txt, the locale name and the
// expected code. The sources rank in that order, with English last. Rows name different languages
// in the sources, so the result reveals which one decided: with an unusable setting, "de" in the
// file and fr_FR as locale, "de" means that the file was used.
void TestTranslations::detect_language_sources_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArray>("language_txt");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");

    // The saved setting.
    QTest::newRow("setting beats file and locale")
        << QByteArray(R"({"language":"tr"})") << QByteArray("de") << "ja_JP"
        << "tr";
    QTest::newRow("setting among other members")
        << QByteArray(R"({"theme":"dark","num_threads":8,"language":"ko","last_ping":null})") << MISSING
        << "en_US"
        << "ko";
    // The three bytes in front are the UTF-8 byte-order mark. A strict JSON parser would reject
    // them, and the answer would then be "en" from the locale.
    QTest::newRow("setting after a byte-order mark")
        << QByteArray("\xEF\xBB\xBF{\"language\":\"it\"}") << MISSING << "en_US"
        << "it";
    // A setting is not lowered, unlike a locale name: "TR" is passed over here, while "RU_ru"
    // further down gives "ru".
    QTest::newRow("setting in capitals skipped") << QByteArray(R"({"language":"TR"})") << MISSING << "fr_FR"
                                                 << "fr";
    QTest::newRow("setting with spaces skipped")
        << QByteArray(R"({"language":" tr"})") << QByteArray("de") << "fr_FR"
        << "de";
    QTest::newRow("unknown setting: file decides")
        << QByteArray(R"({"language":"xx"})") << QByteArray("de") << "fr_FR"
        << "de";
    QTest::newRow("empty setting skipped") << QByteArray(R"({"language":""})") << QByteArray("de") << "fr_FR"
                                           << "de";
    // This row and the next four give the member a type other than string. Each must count as no
    // setting, without an error reaching the caller.
    QTest::newRow("setting a number") << QByteArray(R"({"language":5})") << QByteArray("de") << "fr_FR"
                                      << "de";
    QTest::newRow("setting null") << QByteArray(R"({"language":null})") << QByteArray("de") << "fr_FR"
                                  << "de";
    QTest::newRow("setting a list") << QByteArray(R"({"language":["tr"]})") << QByteArray("de") << "fr_FR"
                                    << "de";
    QTest::newRow("setting an object")
        << QByteArray(R"({"language":{"code":"tr"}})") << QByteArray("de") << "fr_FR"
        << "de";
    QTest::newRow("setting a bool") << QByteArray(R"({"language":true})") << QByteArray("de") << "fr_FR"
                                    << "de";
    QTest::newRow("no language member") << QByteArray(R"({"theme":"dark"})") << QByteArray("de") << "fr_FR"
                                        << "de";
    // Only a member at the top level counts.
    QTest::newRow("nested language ignored")
        << QByteArray(R"({"general":{"language":"tr"}})") << QByteArray("de") << "fr_FR"
        << "de";
    // From here the document is valid JSON but not an object, so there is no member to look up.
    QTest::newRow("settings an array") << QByteArray(R"(["language","tr"])") << QByteArray("de") << "fr_FR"
                                       << "de";
    QTest::newRow("settings a bare string") << QByteArray(R"("tr")") << QByteArray("de") << "fr_FR"
                                            << "de";
    QTest::newRow("settings a number") << QByteArray("42") << QByteArray("de") << "fr_FR"
                                       << "de";
    QTest::newRow("settings not JSON") << QByteArray("{language: tr") << QByteArray("de") << "fr_FR"
                                       << "de";
    // The object in front is complete and names a known language, yet the whole file is dropped
    // because more text follows it.
    QTest::newRow("settings trailing garbage")
        << QByteArray(R"({"language":"tr"} x)") << QByteArray("de") << "fr_FR"
        << "de";
    QTest::newRow("settings empty file") << QByteArray("") << QByteArray("de") << "fr_FR"
                                         << "de";
    // The length is given because the data starts with a zero byte. Without it the constructor
    // would stop there and the row would test an empty file.
    QTest::newRow("settings binary") << QByteArray("\x00\xff\xfe{", 4) << QByteArray("de") << "fr_FR"
                                     << "de";
    // The byte 0xFF never occurs in valid UTF-8. It must not be dropped silently, since that would
    // turn the value into "tr".
    QTest::newRow("settings invalid UTF-8 in the code")
        << QByteArray("{\"language\":\"t\xffr\"}") << QByteArray("de") << "fr_FR"
        << "de";
    QTest::newRow("settings missing") << MISSING << QByteArray("de") << "fr_FR"
                                      << "de";

    // The installer's file.
    QTest::newRow("file with line break") << MISSING << QByteArray("de\n") << "fr_FR"
                                          << "de";
    QTest::newRow("file with CRLF and spaces") << MISSING << QByteArray("  \tja \r\n") << "fr_FR"
                                               << "ja";
    QTest::newRow("file after a byte-order mark") << MISSING << QByteArray("\xEF\xBB\xBFnl\r\n") << "fr_FR"
                                                  << "nl";
    QTest::newRow("file in capitals skipped") << MISSING << QByteArray("DE") << "fr_FR"
                                              << "fr";
    // The file must hold a bare code. Cutting off the territory is done for the locale only, so
    // "de-DE" is skipped and the locale gives "fr".
    QTest::newRow("file with territory skipped") << MISSING << QByteArray("de-DE") << "fr_FR"
                                                 << "fr";
    QTest::newRow("file with underscore territory skipped") << MISSING << QByteArray("de_DE") << "es_MX"
                                                            << "es";
    // Trimming leaves "de", a line break and "fr", which is not a code. The first line is not
    // taken on its own.
    QTest::newRow("file of two lines skipped") << MISSING << QByteArray("de\nfr\n") << "es_ES"
                                               << "es";
    QTest::newRow("file empty") << MISSING << QByteArray("") << "es_ES"
                                << "es";
    QTest::newRow("file blank") << MISSING << QByteArray(" \n\n") << "es_ES"
                                << "es";
    QTest::newRow("file invalid UTF-8") << MISSING << QByteArray("de\xff") << "es_ES"
                                        << "es";
    // Byte-order mark, then "d" and "e" with a zero byte after each, six bytes in all. The literal
    // is split because "d" is a hex digit and would otherwise be read as part of the \xfe escape.
    // The length is needed because of the zero bytes.
    QTest::newRow("file in UTF-16") << MISSING
                                    << QByteArray("\xff\xfe"
                                                  "d\0e\0",
                                                  6)
                                    << "es_ES"
                                    << "es";
    QTest::newRow("file holds a name") << MISSING << QByteArray("Deutsch") << "es_ES"
                                       << "es";

    // The locale.
    QTest::newRow("locale pt_BR") << MISSING << MISSING << "pt_BR"
                                  << "pt";
    // The territory is ignored, so zh_TW also gets the one Chinese table.
    QTest::newRow("locale zh_TW") << MISSING << MISSING << "zh_TW"
                                  << "zh";
    // A well-formed locale without a table ends at English.
    QTest::newRow("locale pl_PL") << MISSING << MISSING << "pl_PL"
                                  << "en";
    QTest::newRow("locale lower-cased") << MISSING << MISSING << "RU_ru"
                                        << "ru";
    QTest::newRow("locale without territory") << MISSING << MISSING << "hi"
                                              << "hi";
    QTest::newRow("locale with encoding") << MISSING << MISSING << "tr_TR.UTF-8"
                                          << "tr";
    QTest::newRow("locale with hyphen") << MISSING << MISSING << "ko-KR"
                                        << "ko";
    QTest::newRow("locale C") << MISSING << MISSING << "C"
                              << "en";
    QTest::newRow("locale empty") << MISSING << MISSING << ""
                                  << "en";
    // The language part must match a code as a whole; "deu" is not shortened to "de".
    QTest::newRow("locale three letters") << MISSING << MISSING << "deu_DE"
                                          << "en";
    QTest::newRow("locale starts with underscore") << MISSING << MISSING << "_DE"
                                                   << "en";
    // All three sources are present but unusable: JSON that is not an object, an unknown code and
    // a locale without a table.
    QTest::newRow("nothing usable") << QByteArray("null") << QByteArray("xx") << "pl_PL"
                                    << "en";
}

void TestTranslations::detect_language_sources() {
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, language_txt);
    QFETCH(QString, locale);
    QFETCH(QString, expected);

    // Fresh folders for each row, so a file from one row cannot influence the next. Two of them
    // keep the settings apart from language.txt, which is looked up in the folder passed second.
    QTemporaryDir data, exe;
    QVERIFY(data.isValid() && exe.isValid());
    const QString settings_file = data.filePath("settings.json");
    // A row with empty bytes still creates the file; only MISSING leaves it out.
    if (settings != MISSING) QVERIFY(write_file(settings_file, settings));
    if (language_txt != MISSING) QVERIFY(write_file(exe.filePath("language.txt"), language_txt));

    QCOMPARE(detect_language(settings_file, exe.path(), locale), expected);
}

void TestTranslations::detect_language_skips_odd_files() {
    QTemporaryDir data, exe;
    QVERIFY(data.isValid() && exe.isValid());

    // Folders under both names.
    QVERIFY(QDir(data.path()).mkdir("settings.json"));
    // A folder passes a plain existence test, so both names exist here and yet hold nothing to
    // read. The locale must decide.
    QVERIFY(QDir(exe.path()).mkdir("language.txt"));
    QCOMPARE(detect_language(data.filePath("settings.json"), exe.path(), "it_IT"), QString("it"));

    // Missing folders and empty paths; an empty executable folder must not mean the working folder.
    QCOMPARE(detect_language(data.filePath("no/such/settings.json"), exe.filePath("none"), "nl_NL"),
             QString("nl"));
    {
        QTemporaryDir cwd;
        QVERIFY(cwd.isValid());
        // Bait: if an empty folder name were resolved against the working folder, this file would
        // be found and the result would be "de" instead of "nl".
        QVERIFY(write_file(cwd.filePath("language.txt"), "de"));
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(cwd.path()));
        // The result is stored and compared only after the working folder is restored. A failing
        // QCOMPARE returns from the function at once and would leave the process in a folder that
        // is about to be deleted.
        const QString got = detect_language("", "", "nl_NL");
        QDir::setCurrent(before);
        QCOMPARE(got, QString("nl"));
    }

    // A file far too big for a settings file is not read.
    const QString huge = data.filePath("huge.json");
    {
        // The inner scope closes the file, so its content and size are complete before
        // detect_language() looks at it.
        QFile f(huge);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray head = "{\"language\":\"tr\",\"pad\":\"";
        QVERIFY(f.write(head) == head.size());
        // Extends the file to 17 MiB, that is 17,825,792 bytes, without writing them one by one.
        QVERIFY(f.resize(17 * 1024 * 1024));
    }
    QCOMPARE(detect_language(huge, "", "ja_JP"), QString("ja"));

#ifdef Q_OS_UNIX
    // A pipe would block a reader forever.
    QTemporaryDir pipes;
    QVERIFY(pipes.isValid());
    // Opening a pipe for reading normally waits for a writer, and none ever comes here. Mode 0600
    // lets the owner read it, so missing permission is not what makes it be skipped.
    QCOMPARE(::mkfifo(QFile::encodeName(pipes.filePath("settings.json")).constData(), 0600), 0);
    QCOMPARE(::mkfifo(QFile::encodeName(pipes.filePath("language.txt")).constData(), 0600), 0);
    QCOMPARE(detect_language(pipes.filePath("settings.json"), pipes.path(), "ko_KR"), QString("ko"));
#endif
}

// The no-argument form reads settings.json in the app data folder ($APPDATA/Ferrowind).
void TestTranslations::detect_language_default_sources() {
    QTemporaryDir appdata;
    QVERIFY(appdata.isValid());
    const QByteArray old = qgetenv("APPDATA");
    // qgetenv() returns an empty array both for an unset variable and for an empty one, so this
    // flag is needed to put back the right state.
    const bool had = qEnvironmentVariableIsSet("APPDATA");
    qputenv("APPDATA", QFile::encodeName(appdata.path()));
    QVERIFY(QDir(appdata.path()).mkdir("Ferrowind"));

    const QString without = detect_language();
    // The folder holds no settings.json yet, so the short form must agree with a call that has
    // empty paths and the system locale. The expected code is not fixed, as it depends on the
    // machine.
    QCOMPARE(without, detect_language(QString(), QString(), QLocale::system().name()));

    QVERIFY(write_file(appdata.filePath("Ferrowind/settings.json"), R"({"language":"hi"})"));
    // Expected to see the file written since the first call, so the answer must not be remembered
    // between calls.
    const QString with = detect_language();

    // APPDATA is put back before the last two checks, because a failing check returns from the
    // function at once.
    if (had)
        qputenv("APPDATA", old);
    else
        qunsetenv("APPDATA");
    QCOMPARE(with, QString("hi"));
    QVERIFY(is_language_code(without));
}

// Rows give the current language, a key, the values to fill in and the result. A key is looked up
// in the current language, then in English, and if neither has it the key itself comes back.
void TestTranslations::lookup_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("expected");

    QTest::newRow("current language") << "de"
                                      << "col_size" << QVariantMap{} << "Größe";
    // The key is in EN_TR_ONLY, so German has no entry for it and the English text is expected.
    QTest::newRow("update text falls back to English")
        << "de"
        << "update_title" << QVariantMap{} << "Update Available";
    QTest::newRow("clipboard row falls back to English")
        << "ja"
        << "settings_clipboard" << QVariantMap{} << "Monitor clipboard:";
    QTest::newRow("clipboard prompt falls back to English")
        << "hi"
        << "clipboard_ignore" << QVariantMap{} << "Ignore";
    QTest::newRow("Turkish has its own update text") << "tr"
                                                     << "update_now" << QVariantMap{} << "Şimdi Güncelle";
    // The text found through the fallback is filled in like any other.
    QTest::newRow("fallback then filled")
        << "fr"
        << "update_balloon" << QVariantMap{{"version", "2.6.0"}} << "Orvane 2.6.0 is ready. Update now?";
    QTest::newRow("no values keeps braces")
        << "en"
        << "dlg_delete_msg" << QVariantMap{} << "Are you sure you want to delete {n} item(s)?";
    QTest::newRow("no values keeps braces, German")
        << "de"
        << "err_download_msg" << QVariantMap{} << "Fehler in Zeile {row}:\n{message}";
    QTest::newRow("unknown key") << "de"
                                 << "no_such_key" << QVariantMap{} << "no_such_key";
    QTest::newRow("unknown key with values") << "en"
                                             << "no_such_key" << QVariantMap{{"n", 1}} << "no_such_key";
    QTest::newRow("empty key") << "en"
                               << "" << QVariantMap{} << "";
    QTest::newRow("key case counts") << "en"
                                     << "COL_SIZE" << QVariantMap{} << "COL_SIZE";
    QTest::newRow("int") << "en"
                         << "dlg_delete_msg" << QVariantMap{{"n", 3}}
                         << "Are you sure you want to delete 3 item(s)?";
    // Above 4294967295, the largest unsigned 32-bit number, so a conversion through int would show
    // a wrong count.
    QTest::newRow("64-bit count") << "en"
                                  << "dlg_delete_msg" << QVariantMap{{"n", qint64(12345678901)}}
                                  << "Are you sure you want to delete 12345678901 item(s)?";
    // QString::number() would by default write this double as 1e+15; the text must show all
    // digits.
    QTest::newRow("whole double") << "en"
                                  << "dlg_delete_msg" << QVariantMap{{"n", 1e15}}
                                  << "Are you sure you want to delete 1000000000000000 item(s)?";
    QTest::newRow("two values, Turkish order")
        << "tr"
        << "err_download_msg" << QVariantMap{{"row", 4}, {"message", "Zaman aşımı"}}
        << "4. satırda hata oluştu:\nZaman aşımı";
    QTest::newRow("two values, Korean order")
        << "ko"
        << "err_download_msg" << QVariantMap{{"row", 12}, {"message", "HTTP 404"}}
        << "12번 행에서 오류 발생:\nHTTP 404";
    // Inserted values are not searched again. A QVariantMap is sorted by key, so replacing one
    // name after another would insert the message first and then turn its {row} into 2.
    QTest::newRow("braces in a value stay")
        << "en"
        << "err_download_msg" << QVariantMap{{"row", 2}, {"message", "bad {row} and {n}"}}
        << "An error occurred for item in row 2:\nbad {row} and {n}";
    // The value contains its own placeholder. Replacing until none is left would never end here.
    QTest::newRow("file name that looks like a placeholder")
        << "de"
        << "dlg_exists_text" << QVariantMap{{"name", "{name}.zip"}}
        << "Die Datei '{name}.zip' ist bereits im Download-Ordner vorhanden.";
    QTest::newRow("missing value leaves its placeholder")
        << "en"
        << "err_download_msg" << QVariantMap{{"row", 7}} << "An error occurred for item in row 7:\n{message}";
    QTest::newRow("extra value ignored") << "en"
                                         << "dlg_exists_text" << QVariantMap{{"name", "a.iso"}, {"n", 9}}
                                         << "The file 'a.iso' already exists in the download folder.";
    QTest::newRow("unrelated value only")
        << "en"
        << "dlg_delete_msg" << QVariantMap{{"x", 1}} << "Are you sure you want to delete {n} item(s)?";
    // An empty value still counts as given, so the placeholder disappears. Compare the row where
    // the value is missing and {message} stays.
    QTest::newRow("empty value") << "en"
                                 << "update_error" << QVariantMap{{"message", ""}} << "Download failed:\n";
    // %1, $1 and a backslash have a special meaning in some replace functions; here they must
    // arrive unchanged. The last two characters of the value are a backslash and an n, not a line
    // break.
    QTest::newRow("value with line breaks and percent")
        << "tr"
        << "update_error" << QVariantMap{{"message", "50%\n%1 $1 \\n"}}
        << "İndirme başarısız:\n50%\n%1 $1 \\n";
}

void TestTranslations::lookup() {
    QFETCH(QString, language);
    QFETCH(QString, key);
    QFETCH(QVariantMap, values);
    QFETCH(QString, expected);
    // _t() takes no language, so the current one must be set first.
    set_current_language(language);
    QCOMPARE(_t(key, values), expected);
}

// Most rows hold something that is not a status. _status_label() must then return its input
// unchanged, without the "status_" prefix: _t() returns an unknown key as it is, so passing on its
// result would show "status_Cancelled".
void TestTranslations::status_label_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "de"
                           << ""
                           << "";
    QTest::newRow("not a status") << "de"
                                  << "Cancelled"
                                  << "Cancelled";
    QTest::newRow("wrong case") << "fr"
                                << "completed"
                                << "completed";
    QTest::newRow("already prefixed") << "es"
                                      << "status_Error"
                                      << "status_Error";
    // The three dots belong to the key: "Waiting" finds nothing, while "Waiting..." gives
    // "Warte..." in German below.
    QTest::newRow("without dots") << "ru"
                                  << "Waiting"
                                  << "Waiting";
    QTest::newRow("other key name") << "de"
                                    << "Size"
                                    << "Size";
    QTest::newRow("Waiting... in German") << "de"
                                          << "Waiting..."
                                          << "Warte...";
    QTest::newRow("English") << "en"
                             << "Queued"
                             << "Queued";
}

void TestTranslations::status_label() {
    QFETCH(QString, language);
    QFETCH(QString, status);
    QFETCH(QString, expected);
    set_current_language(language);
    QCOMPARE(_status_label(status), expected);
}

void TestTranslations::current_language_is_always_a_code() {
    set_current_language("nl");
    QCOMPARE(current_language(), QString("nl"));
    // An unknown code does not leave the previous language in place: after "nl" the result is
    // English.
    set_current_language("xx");
    QCOMPARE(current_language(), QString("en"));
    // Checks that lookups follow the switch too, not just the reported code.
    QCOMPARE(_t("col_size"), QString("Size"));
    set_current_language("");
    QCOMPARE(current_language(), QString("en"));
    // Looking the language up again never changes the running one.
    set_current_language("ja");
    (void)detect_language(QString(), QString(), "de_DE");
    QCOMPARE(current_language(), QString("ja"));
}

// Creates a QCoreApplication only, so the tests run without a display. The moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTranslations)
#include "test_translations.moc"
