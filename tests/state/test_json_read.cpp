// The files' reader against the JSON library's own, and the record texts a
// history read leaves for its next save.
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <deque>

#include "orvane/state/json_read.h"
#include "orvane/state/persistence.h"
#include "tests/state/file_bytes.h"

using namespace orvane;
using namespace orvane::persistence_internal;

using orvane::test::read_all;
using orvane::test::write_all;

namespace {

// Equal values of equal kinds: the library's == takes 1 and 1u for the same.
bool same(const Json &a, const Json &b) {
    // The kinds are compared at every depth, because lists and objects send their parts back
    // through here; after this line a look at a alone tells the kind of both.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Members are compared by position, key and value together, so a reader that put the same
        // members in another order would be caught. The equal sizes checked above keep y from
        // running past b's end.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same(x.value(), y.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    // Plain values end here. Floats are compared by value, so 0.0 and -0.0 count as the same.
    return a == b;
}

// What one reading gave. An empty value means the reader threw; spans are filled by
// parse_file_text alone and stay empty for the library's reader.
struct Read {
    std::optional<Json> value;
    std::vector<ElementSpan> spans;
};

Read read(const QByteArray &text, bool library) {
    std::string padded = text.toStdString();
    // The zero bytes lie behind the text and are not counted in the size handed over, so the fast
    // reader may look past the end without taking them for content.
    padded.append(PARSE_PADDING, '\0');
    Read out;
    // Any standard exception becomes an empty value, so two readers agree on a bad text when both
    // refuse it, whatever words each one uses.
    try {
        out.value = library ? parse_file_text_with_library(padded.data(), std::size_t(text.size()))
                            : parse_file_text(padded.data(), std::size_t(text.size()), &out.spans);
    } catch (const std::exception &) {
    }
    return out;
}

// Whether this build's reader names element spans (the library alone does not:
// a build without simdjson makes every record's text).
bool reader_names_spans() {
    std::vector<ElementSpan> spans;
    std::string text = "[{}]";
    text.append(PARSE_PADDING, '\0');
    // The 4 is the length of "[{}]" without its padding. One record must give one span where the
    // reader names them, and none where it does not.
    parse_file_text(text.data(), 4, &spans);
    return spans.size() == 1;
}

QByteArray nested(int levels) {
    // nested(3) gives "[[[]]]": the innermost list is empty, so the number of levels is exactly
    // the number of opening brackets.
    return QByteArray("[").repeated(levels) + QByteArray("]").repeated(levels);
}

QByteArray many_keys(int n) {
    QByteArray record = "{";
    // many_keys(2) gives {"k0": 0, "k1": 1}; the comma goes before every member but the first, so
    // no trailing comma can arise.
    for (int i = 0; i < n; ++i)
        record += (i ? ", \"k" : "\"k") + QByteArray::number(i) + "\": " + QByteArray::number(i);
    return record + "}";
}

// The text as a save writes it, after a read by our rules (big numbers kept).
QByteArray saved(const QByteArray &text) {
    // The library's reader takes the text as it is, without the padding read() adds. Nothing is
    // caught here, so a list that cannot be read would throw out of the data function that asked
    // for it.
    return QByteArray::fromStdString(
        to_file_text(parse_file_text_with_library(text.data(), std::size_t(text.size()))));
}

} // namespace

// Each slot runs once for every row of the slot named like it with _data at the end. The history
// rows write the same few files in dir again and again, so a row must write its list before it
// loads it.
class TestJsonRead : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private Q_SLOTS:
    void reads_as_the_library_reads_data();
    void reads_as_the_library_reads();
    void a_saved_history_is_its_own_record_texts_data();
    void a_saved_history_is_its_own_record_texts();
};

// Every text, readable or not, gives what the library gives: the same value,
// kind for kind, or a failure. Where the fast reader names element spans,
// each one is its record's saved text exactly when it says so.
void TestJsonRead::reads_as_the_library_reads_data() {
    QTest::addColumn<QByteArray>("text");
    const QByteArray rec = R"({"url": "http://h/a", "status": "Completed", "size": 5})";
    QTest::newRow("a saved history") << saved(R"([{"url": "u", "size": 1}, {}, {"a": null}])");
    QTest::newRow("compact") << QByteArray(R"([{"url":"u","size":1},{"b":true,"c":false}])");
    QTest::newRow("line breaks of another system") << QByteArray("[\r\n\t{\"a\": 1}\r\n]\r\n");
    QTest::newRow("empty list, blanks inside") << QByteArray("  [ \n ]  ");
    QTest::newRow("empty text") << QByteArray("");
    QTest::newRow("blanks only") << QByteArray(" \n ");
    QTest::newRow("one byte-order mark") << "\xEF\xBB\xBF[" + rec + "]";
    QTest::newRow("two byte-order marks") << "\xEF\xBB\xBF\xEF\xBB\xBF[" + rec + "]";
    QTest::newRow("half a byte-order mark") << "\xEF\xBB[" + rec + "]";
    QTest::newRow("text after the list") << "[" + rec + "] x";
    QTest::newRow("a second list after the list") << "[" + rec + "] []";
    QTest::newRow("text after an empty list") << QByteArray("[] 1");
    QTest::newRow("trailing comma") << "[" + rec + ",]";
    QTest::newRow("missing comma") << "[" + rec + " " + rec + "]";
    QTest::newRow("missing colon") << QByteArray(R"([{"a" 1}])");
    QTest::newRow("unclosed record") << QByteArray(R"([{"a": 1])");
    // Here "a" must stay in front of "b" although its value, "three", comes from the end of the
    // record; same() notices a wrong place as well as a wrong value.
    QTest::newRow("repeated key: first place, last value")
        << QByteArray(R"([{"a": 1, "b": 2, "a": "three"}])");
    QTest::newRow("escapes of every kind")
        << QByteArray(R"([{"s": "\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \ud83d\ude00 \u0000"}])");
    QTest::newRow("key with escapes") << QByteArray(R"([{"a\"b\u00e9": 1, "c\\": 2}])");
    QTest::newRow("lone high surrogate") << QByteArray(R"([{"s": "\ud800"}])");
    QTest::newRow("lone low surrogate") << QByteArray(R"([{"s": "\udc00"}])");
    QTest::newRow("surrogates reversed") << QByteArray(R"([{"s": "\udc00\ud800"}])");
    QTest::newRow("high surrogate then a letter") << QByteArray(R"([{"s": "\ud800\u0041"}])");
    QTest::newRow("unknown escape") << QByteArray(R"([{"s": "\x41"}])");
    QTest::newRow("short \\u escape") << QByteArray(R"([{"s": "\u12"}])");
    QTest::newRow("raw control character") << QByteArray("[{\"s\": \"a\x01b\"}]");
    QTest::newRow("raw DEL and non-ASCII") << QByteArray("[{\"s\": \"a\x7f \xc3\xbc \xf0\x9f\x98\x80\"}]");
    QTest::newRow("invalid UTF-8") << QByteArray("[{\"s\": \"\xc3\x28\"}]");
    QTest::newRow("overlong UTF-8") << QByteArray("[{\"s\": \"\xc0\xaf\"}]");
    // The largest unsigned and the smallest signed 64-bit integer, each beside its neighbour that
    // no longer fits. A reader that wrapped round or chose another kind for one of them would
    // differ under same().
    QTest::newRow("integers at and past 64 bits")
        << QByteArray(R"([{"a": 18446744073709551615, "b": 18446744073709551616, )"
                      R"("c": -9223372036854775808, "d": -9223372036854775809, "e": 0, "f": -0}])");
    QTest::newRow("floats") << QByteArray(R"([{"a": 1.5, "b": -0.0, "c": 1e5, "d": 2E-3, "e": 1572864.0}])");
    QTest::newRow("a float too large") << QByteArray(R"([{"a": 1e999}])");
    QTest::newRow("a float too small") << QByteArray(R"([{"a": 1e-999}])");
    QTest::newRow("leading zero") << QByteArray(R"([{"a": 01}])");
    QTest::newRow("bare minus") << QByteArray(R"([{"a": -}])");
    QTest::newRow("plus sign") << QByteArray(R"([{"a": +1}])");
    QTest::newRow("point without digits") << QByteArray(R"([{"a": 1.}])");
    QTest::newRow("hex number") << QByteArray(R"([{"a": 0x10}])");
    QTest::newRow("NaN") << QByteArray(R"([{"a": NaN}])");
    // The library ends a text at a NUL byte: after the list, a text is whole.
    QTest::newRow("NUL after a float") << QByteArray("[{\"a\": -1e300\0\0, \"b\": 1}]", 25);
    QTest::newRow("NUL after an escaped string") << QByteArray("[{\"a\": \"\\u0041\"\0, \"b\": 1}]", 26);
    // The length is given because a QByteArray made from a bare C string stops at the first zero
    // byte. Here nine bytes come before it, and the zero, the brace and the bracket make 12.
    QTest::newRow("NUL after an integer") << QByteArray("[{\"a\": 12\0}]", 12);
    // Ten bytes of complete list, the zero byte, then eight more make 19. In the three rows above
    // the zero byte cuts a record short; here the list is already closed.
    QTest::newRow("NUL after the list") << QByteArray("[{\"a\": 1}]\0 garbage", 19);
    QTest::newRow("misspelt words") << QByteArray(R"([{"a": tru, "b": nul}])");
    QTest::newRow("word run on") << QByteArray(R"([{"a": truex}])");
    QTest::newRow("comment") << "[" + rec + " // done\n]";
    QTest::newRow("a record that is not an object") << "[" + rec + ", 7]";
    QTest::newRow("a list of lists") << QByteArray("[[1], []]");
    QTest::newRow("an object at the top") << QByteArray(R"({"theme": "dark", "n": 3})");
    QTest::newRow("a string at the top") << QByteArray(R"("downloads")");
    QTest::newRow("nested records and lists")
        << QByteArray(R"([{"a": {"b": [1, {"c": []}, {}], "d": {}}, "e": []}, {}])");
    // The list and the record around it are two levels, so the inner lists are two fewer than the
    // limit: with a limit of 100, 98 + 2 = 100. The next row adds one level.
    QTest::newRow("at the nesting limit in a record")
        << "[{\"x\": " + nested(int(JSON_NESTING_LIMIT) - 2) + "}]";
    QTest::newRow("one past the nesting limit in a record")
        << "[{\"x\": " + nested(int(JSON_NESTING_LIMIT) - 1) + "}]";
    QTest::newRow("far past the nesting limit") << "[{\"x\": " + nested(5000) + "}]";
    QTest::newRow("a record of 40 members") << "[" + many_keys(40) + "]";
    // Enough records for the reader's helper threads, one of them broken.
    QByteArray records = "[";
    for (int i = 0; i < 12000; ++i)
        records += (i ? ",\n" : "") + QByteArray(R"({"url": "http://h/)") + QByteArray::number(i) +
                   R"(", "size": )" + QByteArray::number(i) + "}";
    QTest::newRow("twelve thousand records") << records + "]";
    QTest::newRow("twelve thousand records, the last broken") << records + ", {\"a\": 1,}]";
    // A record with a four-digit number takes 40 bytes with its separator, so byte 320000 falls in
    // record 8055, on a digit of its url. A raw control character inside a string must make the
    // whole text fail. The rows above already hold their own, whole copies.
    records[8000 * 40] = '\x01'; // a control character in some record's text
    QTest::newRow("twelve thousand records, one in the middle broken") << records + "]";
}

void TestJsonRead::reads_as_the_library_reads() {
    QFETCH(QByteArray, text);
    const Read fast = read(text, false);
    const Read library = read(text, true);
    // Both must succeed or both fail. This has to come first, as the lines below open fast.value
    // after looking at library.value alone.
    QCOMPARE(fast.value.has_value(), library.value.has_value());
    if (!library.value) return;
    QVERIFY2(same(*fast.value, *library.value), to_file_text(*fast.value).c_str());
    // Without spans there is nothing more to compare, as in a build where the library does the
    // reading.
    if (fast.spans.empty()) return;
    QVERIFY(fast.value->is_array());
    QCOMPARE(fast.spans.size(), fast.value->size());
    const std::string padded = text.toStdString();
    for (std::size_t i = 0; i < fast.spans.size(); ++i) {
        const ElementSpan &span = fast.spans[i];
        // Offsets count from the first byte of the text as given, with a byte-order mark and
        // leading blanks included.
        const std::string_view element = std::string_view(padded).substr(span.offset, span.size);
        // The bytes of the span are read alone by the library, so a span that cuts into its record
        // or reaches into the next one fails here.
        const Read alone = read(QByteArray(element.data(), qsizetype(element.size())), true);
        QVERIFY(alone.value && same(*alone.value, (*fast.value)[i]));
        QCOMPARE(span.saved_form, element == history_record_text((*fast.value)[i]));
    }
}

// A history saved by us gives each record's text from its own bytes, except
// records whose reading changed them (left running: now "Error") or that hold
// what the check leaves to the writer; joined, they are the next save's bytes.
void TestJsonRead::a_saved_history_is_its_own_record_texts_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<int>("made"); // texts left to be made
    QTest::newRow("the golden history") << read_all(TEST_DATA_DIR "/state/history_golden.json") << 1;
    QTest::newRow("a hand-written history") << read_all(TEST_DATA_DIR "/state/history_in.json") << 6;
    QTest::newRow("records left running") << saved(R"([{"url": "a", "status": "Downloading", "size": 0},
                     {"url": "b", "status": "Queued"}, {"status": "Waiting...", "url": "c"},
                     {"url": "d", "status": "Paused"}, {"url": "e", "status": "Completed"}])")
                                          << 0;
    QTest::newRow("big numbers, floats and escapes")
        << saved(R"([{"size": 123456789012345678901234567890}, {"f": 1.5},
                     {"s": "\u00fc\ud83d\ude00\n\"\\"}, {"n": -3, "z": 0, "t": true}])")
        << 1;
    QTest::newRow("empty list") << QByteArray("[]") << 0;
}

void TestJsonRead::a_saved_history_is_its_own_record_texts() {
#ifndef ORVANE_FAST_JSON_READER
    QSKIP("a build with the library's reader alone makes every record text when it is needed");
#endif
    QFETCH(QByteArray, list);
    QFETCH(int, made);
    const QString path = dir.filePath("history.json");
    write_all(path, list);
    LoadedHistory loaded;
    const Json records = load_history(path, &loaded);
    const std::vector<RecordText> &texts = loaded.texts;
    QVERIFY(same(records, load_history(path)));
    // A list that failed to load would come back empty and pass the comparisons below with nothing
    // compared.
    QCOMPARE(records.empty(), list == "[]");
    QCOMPARE(texts.size(), records.size());
    std::deque<std::string> joined;
    int missing = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A null entry is a text the reading left to be made; a present one must equal what the
        // writer would make of the record, which the comparison below checks.
        if (!texts[i]) ++missing;
        joined.push_back(texts[i] ? std::string(*texts[i]) : history_record_text(records[i]));
        QCOMPARE(joined.back(), history_record_text(records[i]));
    }
    // A reader that names no spans cannot take a text from the file's bytes, so then every record
    // is expected to lack one.
    QCOMPARE(missing, reader_names_spans() ? made : int(records.size()));
    std::size_t completed = 0, errors = 0;
    for (const Json &record : records) {
        // A record without a status gives null, which equals neither word and so adds to neither
        // count.
        completed += record.value("status", Json()) == "Completed";
        errors += record.value("status", Json()) == "Error";
    }
    QCOMPARE(loaded.completed, completed);
    QCOMPARE(loaded.errors, errors);
    // The texts outlive the read and write the same bytes as a whole save.
    const QString out = dir.filePath("from_texts.json");
    // The lambda runs at once and fills the gaps in a copy, so the loaded texts stay as they were.
    // The writer therefore gets a text for every record, in the order of the list.
    QVERIFY(write_history_texts(texts.empty() ? std::vector<RecordText>{} : [&] {
        std::vector<RecordText> all = texts;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (!all[i]) all[i] = make_record_text(history_record_text(records[i]));
        return all;
    }(), out));
    QVERIFY(save_history(records, dir.filePath("whole.json")));
    QCOMPARE(read_all(out), read_all(dir.filePath("whole.json")));
}

// Supplies a main with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestJsonRead)
#include "test_json_read.moc"
