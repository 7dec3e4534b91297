/*
 * Pins down, row by row, how links are judged, taken apart, cleaned and found in running text.
 * Table functions fill named columns, and the test function of the same name fetches one row,
 * calls the library through string views and compares the results. Two tests have no table: one
 * walks a retyped list of extensions, the other feeds random strings to the two predicates and the
 * cleaner and checks rules that tie their answers together. No test keeps state for another, so
 * the order in which they run does not matter.
 */
#include "orvane/intake/links/link_predicates.h"

#include <QtTest>

#include <random>
#include <string>

using namespace orvane;

namespace {

// Borrows the array's memory without copying, so the array has to outlive the view. A temporary
// passed straight into a call is fine, because it lives until the full expression ends. The
// explicit size keeps NUL bytes inside the text.
std::string_view view(const QByteArray &bytes) {
    return {bytes.constData(), std::size_t(bytes.size())};
}
// Copies the characters, so the result stays valid after the source is gone. clean() relies on
// this when it wraps the temporary returned by clean_video_url.
QByteArray bytes(std::string_view s) {
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace

// Qt Test runs each private slot as a test, except those ending in _data, which it calls first to
// fill the table for the slot of the same name. Renaming one half of a pair without the other
// leaves the test without its rows.
class TestLinkPredicates : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void classify_data();
    void classify();
    void clean_data();
    void clean();
    void form_value_decoding_data();
    void form_value_decoding();
    void split_data();
    void split();
    void bracketed_host_data();
    void bracketed_host();
    void every_listed_extension_counts();
    void garbage_never_breaks_the_rules();
    void http_link_data();
    void http_link();
    void links_in_a_text_data();
    void links_in_a_text();
};

// The two flags are independent answers for one link: video depends on the host, worthy on a
// lower-case http or https prefix plus either a video host or a downloadable file name. Rows where
// the flags differ show which condition decided.
void TestLinkPredicates::classify_data() {
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("worthy");

    // Hosts
    QTest::newRow("main domain") << QByteArray("https://youtube.com/watch?v=a") << true << true;
    QTest::newRow("www removed") << QByteArray("https://www.youtube.com/watch?v=a") << true << true;
    QTest::newRow("mobile host below domain")
        << QByteArray("https://m.facebook.com/watch/?v=1") << true << true;
    QTest::newRow("deep subdomain") << QByteArray("https://clips.twitch.tv/Abc") << true << true;
    QTest::newRow("www twice matches as subdomain")
        << QByteArray("https://www.www.vimeo.com/1") << true << true;
    QTest::newRow("www without dot not removed") << QByteArray("https://wwwyoutube.com/a") << false << false;
    // box.com ends in the letters of the listed x.com. A plain suffix comparison would accept it,
    // so the match needs a dot in front of the listed name.
    QTest::newRow("same letters, no dot before") << QByteArray("https://box.com/a") << false << false;
    QTest::newRow("same letters, no dot, file")
        << QByteArray("https://notyoutube.com/v.mp4") << false << true;
    // The listed name has to stand at the end of the host. Here the host really belongs to the
    // domain "example".
    QTest::newRow("listed domain as prefix only")
        << QByteArray("https://youtube.com.example/a") << false << false;
    QTest::newRow("host case ignored") << QByteArray("https://WWW.YouTube.COM/a") << true << true;
    QTest::newRow("trailing dot is another name") << QByteArray("https://youtube.com./a") << false << false;
    QTest::newRow("short link") << QByteArray("https://youtu.be/abc") << true << true;
    QTest::newRow("fb.watch") << QByteArray("https://fb.watch/abc/") << true << true;
    QTest::newRow("x.com") << QByteArray("https://x.com/u/status/1") << true << true;
    QTest::newRow("twitter") << QByteArray("https://mobile.twitter.com/u/status/1") << true << true;
    QTest::newRow("instagram") << QByteArray("https://www.instagram.com/reel/abc/") << true << true;
    QTest::newRow("tiktok") << QByteArray("https://www.tiktok.com/@u/video/1") << true << true;
    QTest::newRow("dailymotion") << QByteArray("https://www.dailymotion.com/video/x1") << true << true;

    // Authority taken whole
    QTest::newRow("explicit port") << QByteArray("https://youtube.com:443/watch?v=a") << false << false;
    QTest::newRow("user information") << QByteArray("https://me@youtube.com/watch?v=a") << false << false;
    // The port stops the host from matching, so video is false, yet v.mp4 still makes the link
    // worthy through its extension.
    QTest::newRow("port, but a file") << QByteArray("https://youtube.com:443/v.mp4") << false << true;
    // With three slashes the authority is empty and youtube.com is merely the first folder of the
    // path. The .zip name still counts here, while is_http_link refuses a link without a host.
    QTest::newRow("empty authority") << QByteArray("https:///youtube.com/a.zip") << false << true;

    // Scheme and "//"
    QTest::newRow("bare host and path") << QByteArray("youtube.com/watch?v=a") << false << false;
    // The .zip name does not help: without "//" the text lacks the prefix that a worthy link
    // needs.
    QTest::newRow("scheme without //") << QByteArray("https:youtube.com/a.zip") << false << false;
    QTest::newRow("single slash") << QByteArray("https:/youtube.com/watch") << false << false;
    // The host can be read after a bare "//", so this is a video link, but with no http or https
    // in front it is not worthy.
    QTest::newRow("leading //") << QByteArray("//www.youtube.com/watch?v=a") << true << false;
    QTest::newRow("any scheme counts") << QByteArray("ftp://vimeo.com/1") << true << false;
    // Worthiness compares the scheme prefix by exact case, whereas the host comparison ignores
    // case. is_http_link differs and accepts capitals in the scheme.
    QTest::newRow("upper-case scheme, video") << QByteArray("HTTPS://youtube.com/watch?v=a") << true << false;
    QTest::newRow("upper-case scheme, file") << QByteArray("HTTP://example.com/a.zip") << false << false;
    QTest::newRow("leading space not trimmed here")
        << QByteArray(" https://example.com/a.zip") << false << false;
    QTest::newRow("empty text") << QByteArray("") << false << false;

    // Extensions
    QTest::newRow("upper-case extension") << QByteArray("https://example.com/A.ZIP") << false << true;
    // The final slash leaves an empty last segment, so the folder's .zip ending is not looked at.
    QTest::newRow("directory") << QByteArray("https://example.com/files.zip/") << false << false;
    QTest::newRow("no extension") << QByteArray("https://example.com/download") << false << false;
    QTest::newRow("extension outside the set") << QByteArray("https://example.com/a.xyz") << false << false;
    QTest::newRow("name only in the query")
        << QByteArray("https://example.com/get?f=a.zip") << false << false;
    QTest::newRow("name only in the fragment") << QByteArray("https://example.com/p#a.zip") << false << false;
    // The path is empty here; an ending that belongs to the host must not be taken for a file
    // extension.
    QTest::newRow("host ends like a file") << QByteArray("https://files.zip") << false << false;
    // Leading dots do not begin an extension: something other than a dot has to come before it.
    // That is why ".zip" and "..zip" fail while "a..zip" passes.
    QTest::newRow("dot-only name") << QByteArray("https://example.com/.zip") << false << false;
    QTest::newRow("dots-only name") << QByteArray("https://example.com/..zip") << false << false;
    QTest::newRow("dot after a name") << QByteArray("https://example.com/a..zip") << false << true;
    QTest::newRow("bare trailing dot") << QByteArray("https://example.com/a.") << false << false;
    QTest::newRow("tar.gz by its last extension")
        << QByteArray("https://example.com/a.tar.gz") << false << true;
    QTest::newRow("only the last extension")
        << QByteArray("https://example.com/a.zip.part") << false << false;
    QTest::newRow("backslash separates") << QByteArray("https://example.com/x\\setup.exe") << false << true;
    // A backslash separates segments just as a slash does, so the last name is "read" and has no
    // extension.
    QTest::newRow("backslash hides the file")
        << QByteArray("https://example.com/a.zip\\read") << false << false;
    QTest::newRow("dot in a folder only") << QByteArray("https://example.com/v1.2/readme") << false << false;
    QTest::newRow("path parameters dropped")
        << QByteArray("https://example.com/a.zip;sid=1") << false << true;
    // Everything from the semicolon on is dropped from the last segment, leaving "get". Looking
    // for the last dot before that cut would wrongly find .zip.
    QTest::newRow("name inside parameters")
        << QByteArray("https://example.com/get;f=a.zip") << false << false;
    QTest::newRow("parameters in a folder") << QByteArray("https://example.com/d;x=1/a.pdf") << false << true;
    // Escapes stay as written when the extension is looked up, so %2E is not a dot.
    QTest::newRow("escaped dot not decoded") << QByteArray("https://example.com/a%2Ezip") << false << false;

    // Brackets
    QTest::newRow("IPv6 host") << QByteArray("http://[::1]/a.zip") << false << true;
    QTest::newRow("IPv6 host and port") << QByteArray("http://[::1]:8080/a.zip") << false << true;
    // User information may precede a bracketed literal, but other text may not, as the "x[::1]"
    // row below shows.
    QTest::newRow("user information and IPv6") << QByteArray("http://u@[::1]/a.zip") << false << true;
    QTest::newRow("brackets in the path") << QByteArray("https://example.com/[1]/a.zip") << false << true;
    QTest::newRow("open bracket alone") << QByteArray("http://[::1/a.zip") << false << false;
    QTest::newRow("close bracket alone") << QByteArray("http://::1]/a.zip") << false << false;
    QTest::newRow("name in brackets") << QByteArray("http://[youtube.com]/a.zip") << false << false;
    QTest::newRow("IPv4 in brackets") << QByteArray("http://[127.0.0.1]/a.zip") << false << false;
    QTest::newRow("text before bracket") << QByteArray("http://x[::1]/a.zip") << false << false;
    QTest::newRow("text between bracket and port") << QByteArray("http://[::1]x:80/a.zip") << false << false;
    // Brackets may enclose the host and nothing else in the authority. The same characters in a
    // path are harmless, as the "[1]" folder above shows.
    QTest::newRow("bracket in user information") << QByteArray("http://a[::1]@h/a.zip") << false << false;
    // A bracket without its partner makes the whole link unparseable, so even a listed name in
    // front of it is not recognised.
    QTest::newRow("video host, stray bracket") << QByteArray("https://youtube.com]/watch") << false << false;
    QTest::newRow("literal before video host") << QByteArray("https://[::1].youtube.com/") << false << false;
}

void TestLinkPredicates::classify() {
    QFETCH(QByteArray, link);
    QFETCH(bool, video);
    QFETCH(bool, worthy);
    QCOMPARE(is_video_url(view(link)), video);
    QCOMPARE(is_clipboard_worthy(view(link)), worthy);
}

void TestLinkPredicates::clean_data() {
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<QByteArray>("expected");
    auto row = [](const char *name, const char *link, const char *expected) {
        QTest::newRow(name) << QByteArray(link) << QByteArray(expected);
    };
    // For links that must come back byte for byte, so the input doubles as the expected value.
    auto same = [](const char *name, const char *link) {
        QTest::newRow(name) << QByteArray(link) << QByteArray(link);
    };
    // The one form in which a recognised watch link is rewritten: https, the www host and the v
    // field alone.
    const char *watch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

    row("playlist, index and time dropped",
        "https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PLx&index=3&t=42s", watch);
    // The id is looked up by field name, not by position, so v may come last.
    row("v after other fields", "https://youtube.com/watch?list=RDx&start_radio=1&v=dQw4w9WgXcQ", watch);
    row("mobile host", "https://m.youtube.com/watch?v=dQw4w9WgXcQ&feature=share", watch);
    row("music host written as www", "https://music.youtube.com/watch?v=dQw4w9WgXcQ&list=RD", watch);
    row("http, host case, fragment", "http://WWW.YouTube.com/watch?v=dQw4w9WgXcQ#t=1", watch);
    row("leading //", "//youtube.com/watch?v=dQw4w9WgXcQ&t=1", watch);
    row("first v wins", "https://youtube.com/watch?v=dQw4w9WgXcQ&v=other", watch);
    row("v without = skipped", "https://youtube.com/watch?v&v=dQw4w9WgXcQ", watch);
    // An empty v does not end the search. The first v that has a value wins, which is why the
    // later "other" in the row for two ids is ignored.
    row("empty v skipped", "https://youtube.com/watch?v=&v=dQw4w9WgXcQ", watch);
    row("v on another path", "https://youtube.com/anything?v=dQw4w9WgXcQ", watch);
    // Neither the query nor the path gives an id, so nothing is rewritten and even the list field
    // stays.
    same("empty v, no path form", "https://www.youtube.com/watch?v=&list=PLx");
    // The query is tried first and the path forms serve as the fallback once no v with a value is
    // found.
    row("empty v falls back to path", "https://www.youtube.com/embed/dQw4w9WgXcQ?v=", watch);

    row("embed", "https://www.youtube.com/embed/dQw4w9WgXcQ?start=10", watch);
    row("shorts", "https://youtube.com/shorts/dQw4w9WgXcQ?feature=share", watch);
    row("live", "https://www.youtube.com/live/dQw4w9WgXcQ?si=abc", watch);
    row("v form", "https://www.youtube.com/v/dQw4w9WgXcQ", watch);
    // Empty segments are skipped before the path is read, so "//embed//id" gives the same two
    // segments as "/embed/id".
    row("empty segments dropped", "https://www.youtube.com//embed//dQw4w9WgXcQ", watch);
    row("extra segments ignored", "https://www.youtube.com/embed/dQw4w9WgXcQ/more", watch);
    row("path parameters dropped", "https://www.youtube.com/embed/dQw4w9WgXcQ;x=1", watch);
    // An id from the path is copied with its escapes intact, unlike one from the query, which is
    // decoded first.
    row("path id not decoded", "https://www.youtube.com/embed/a%20b",
        "https://www.youtube.com/watch?v=a%20b");
    // Path words are compared by exact case, although the host is not.
    same("Shorts capitalised", "https://www.youtube.com/Shorts/dQw4w9WgXcQ");
    same("shorts alone", "https://www.youtube.com/shorts");
    same("shorts and a slash", "https://www.youtube.com/shorts/");
    same("channel page", "https://www.youtube.com/@someone/videos");
    same("www removed only once", "https://www.www.youtube.com/watch?v=dQw4w9WgXcQ&t=1");
    same("other youtube subdomain", "https://gaming.youtube.com/watch?v=dQw4w9WgXcQ");
    // The authority is compared with its port or user information attached, so these links match
    // no rewritten host and come back unchanged.
    same("port kept whole", "https://www.youtube.com:443/watch?v=dQw4w9WgXcQ&list=x");
    same("user information kept whole", "https://me@youtube.com/watch?v=dQw4w9WgXcQ&t=1");
    same("no authority", "youtube.com/watch?v=dQw4w9WgXcQ&t=1");
    same("unparseable", "https://[youtube.com/watch?v=dQw4w9WgXcQ&t=1");

    row("short link with time", "https://youtu.be/dQw4w9WgXcQ?t=42", "https://youtu.be/dQw4w9WgXcQ");
    row("short link with share id", "https://youtu.be/dQw4w9WgXcQ?si=Zx_1", "https://youtu.be/dQw4w9WgXcQ");
    // Leading slashes collapse into one, while the rest of the path is kept whole, so "///abc/def"
    // becomes "/abc/def". Query and fragment are dropped.
    row("short link www, slashes, fragment", "http://www.YOUTU.BE///abc/def?x=1#y",
        "https://youtu.be/abc/def");
    row("short link parameters", "https://youtu.be/abc;x?t=1", "https://youtu.be/abc");
    same("short link, empty path", "https://youtu.be/");
    same("short link, no path", "https://youtu.be");
    // A short link carries its id in the path, so a v field in the query is not used and the link
    // stays as it is.
    same("short link, query only", "https://youtu.be/?v=abc");
    same("short link below the domain", "https://m.youtu.be/abc?t=1");
    same("short link with port", "https://youtu.be:443/abc?t=1");

    // Being a video host is not enough to be cleaned: links to the other services keep their
    // query, even where it holds a field named v.
    same("vimeo", "https://vimeo.com/123?share=copy");
    same("x", "https://x.com/u/status/1?s=20");
    same("facebook watch with v", "https://www.facebook.com/watch?v=123&ref=x");
    same("tiktok", "https://www.tiktok.com/@u/video/1?is_from_webapp=1");
    same("ordinary site with v", "https://example.com/watch?v=dQw4w9WgXcQ&t=1");
    same("empty text", "");
}

void TestLinkPredicates::clean() {
    QFETCH(QByteArray, link);
    QFETCH(QByteArray, expected);
    QCOMPARE(bytes(clean_video_url(view(link))), expected);
}

// The v value is written back as decoded: this is where the UTF-8 reading shows.
void TestLinkPredicates::form_value_decoding_data() {
    // Each query is put behind a fixed watch address by the test, and value is what should follow
    // "v=" in the result, with no escaping applied again.
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("value");
    auto row = [](const char *name, const char *query, const char *value) {
        QTest::newRow(name) << QByteArray(query) << QByteArray(value);
    };
    row("plus is a space", "v=a+b", "a b");
    row("escaped plus", "v=a%2Bb", "a+b");
    // Field names are decoded before they are compared: %76 is the letter v.
    row("escaped name", "%76=abc", "abc");
    // Whether v is empty is judged after decoding. The plus becomes a space, so this value counts
    // and is written back as one space.
    row("plus value not empty", "v=+", " ");
    row("two-byte character", "v=%C3%A9", "\xC3\xA9");
    row("raw character kept", "v=\xC3\xA9x", "\xC3\xA9x");
    row("mixed escaped and raw", "v=%C3\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9");
    row("three-byte character", "v=%E2%82%ACx",
        "\xE2\x82\xAC"
        "x");
    // E2 82 is a valid start of a three-byte character, so the two bytes together give one
    // replacement character, and the x after them is kept.
    row("truncated sequence is one U+FFFD", "v=%E2%82x",
        "\xEF\xBF\xBD"
        "x");
    row("truncated at the end", "v=%F0%9F%98", "\xEF\xBF\xBD");
    // C0 can never start a valid character, so it is replaced alone, and AF, now a stray
    // continuation byte, is replaced as well: two in all.
    row("overlong form", "v=%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD");
    // After ED only 80 to 9F may follow, so A0 already breaks the sequence and each of the three
    // bytes gets its own replacement.
    row("surrogate", "v=%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    row("lone continuation", "v=a%80b",
        "a\xEF\xBF\xBD"
        "b");
    // F4 allows only 80 to 8F as its second byte. 90 falls outside, so no two bytes belong
    // together and four replacements come out.
    row("beyond U+10FFFF", "v=%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    row("four-byte character", "v=%F0%9F%98%80", "\xF0\x9F\x98\x80");
    row("invalid raw byte", "v=a\xFF", "a\xEF\xBF\xBD");
    // A percent sign without two hex digits after it is ordinary text and is kept, not dropped or
    // replaced.
    row("not an escape", "v=%zz", "%zz");
    row("short escape at the end", "v=%4", "%4");
    row("percent alone", "v=%", "%");
    row("escape in lower case", "v=%c3%a9", "\xC3\xA9");
    // Fields are separated before they are decoded, so an escaped ampersand belongs to the value
    // and does not start a new field.
    row("escaped ampersand written back", "v=a%26list%3Dx", "a&list=x");
}

void TestLinkPredicates::form_value_decoding() {
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, value);
    QCOMPARE(bytes(clean_video_url(view("https://www.youtube.com/watch?" + query))),
             "https://www.youtube.com/watch?v=" + value);
}

void TestLinkPredicates::split_data() {
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<QByteArray>("scheme");
    QTest::addColumn<QByteArray>("authority");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("fragment");
    // Expected parts are written without their delimiters: no colon after the scheme, no "//", "?"
    // or "#".
    auto row = [](const char *name, const char *link, const char *scheme, const char *authority,
                  const char *path, const char *query, const char *fragment) {
        QTest::newRow(name) << QByteArray(link) << QByteArray(scheme) << QByteArray(authority)
                            << QByteArray(path) << QByteArray(query) << QByteArray(fragment);
    };
    row("every part", "https://u:p@h.example:8080/a/b;c?q=1&r#f", "https", "u:p@h.example:8080", "/a/b",
        "q=1&r", "f");
    // In the last segment the cut is made at its first semicolon, so "b;y;z" becomes "b", while
    // "a;x" in the folder before it is untouched.
    row("parameters only in the last segment", "http://h/a;x/b;y;z", "http", "h", "/a;x/b", "", "");
    row("other schemes keep ;", "ftp://h/a;b", "ftp", "h", "/a;b", "", "");
    // The scheme is compared without regard to case when deciding whether to drop parameters, but
    // it is returned as written.
    row("scheme case for ;", "HTTPS://h/a;b", "HTTPS", "h", "/a", "", "");
    row("no scheme drops ;", "h/a;b", "", "", "h/a", "", "");
    // The fragment is cut off first, so a question mark after the "#" belongs to it and the query
    // stays empty.
    row("# before ?", "https://h/p#f?q", "https", "h", "/p", "", "f?q");
    // A question mark ends the authority even when no slash comes before it. An empty fragment
    // looks the same as none.
    row("query right after host", "https://h?q#", "https", "h", "", "q", "");
    row("mailto", "mailto:a@b", "mailto", "", "a@b", "", "");
    // A scheme has to start with a letter. Without one, the "//" is not at the start of what
    // remains, so the whole text ends up as path.
    row("digit first is no scheme", "1a://h/x", "", "", "1a://h/x", "", "");
    row("underscore is no scheme char", "a_b://h/x", "", "", "a_b://h/x", "", "");
    row("scheme chars + - .", "a+b-c.d://h", "a+b-c.d", "h", "", "", "");
    row("colon only in the query", "h/p?a:b", "", "", "h/p", "a:b", "");
}

void TestLinkPredicates::split() {
    QFETCH(QByteArray, link);
    auto parts = split_link(view(link));
    // The result is empty for unparseable links, so this check must come before the accesses
    // below. QVERIFY leaves the function when it fails.
    QVERIFY(parts);
    // QTEST fetches the named column itself and compares it, so the strings must match the column
    // names in split_data.
    QTEST(bytes(parts->scheme), "scheme");
    QTEST(bytes(parts->authority), "authority");
    QTEST(bytes(parts->path), "path");
    QTEST(bytes(parts->query), "query");
    QTEST(bytes(parts->fragment), "fragment");
}

void TestLinkPredicates::bracketed_host_data() {
    QTest::addColumn<QByteArray>("literal");
    QTest::addColumn<bool>("valid");
    // The literal also serves as the row's name, so a failure report shows the text that was
    // tried.
    auto row = [](const char *literal, bool valid) {
        QTest::newRow(literal) << QByteArray(literal) << valid;
    };
    row("::", true);
    row("::1", true);
    row("1:2:3:4:5:6:7:8", true);
    // Seven groups and "::" are accepted, the "::" standing for the single missing group.
    row("1:2:3:4:5:6:7::", true);
    row("::2:3:4:5:6:7:8", true);
    row("2001:DB8::a:1", true);
    row("::ffff:192.0.2.1", true);
    // A dotted IPv4 tail takes the place of two groups: six plus two makes the required eight.
    // With seven groups in front, as in a row below, it would be nine.
    row("1:2:3:4:5:6:1.2.3.4", true);
    // A zone name follows the address after an escaped percent sign, %25. A bare "%" or an empty
    // name is refused further down.
    row("fe80::1%25eth0", true);
    // The other permitted form: v, at least one hex digit, a dot and then at least one permitted
    // character.
    row("v1.fe", true);
    row("V1A.a:b!$", true);
    row("", false);
    // Without "::" to fill the gap, exactly eight groups are needed.
    row("1:2:3:4:5:6:7", false);
    row("1:2:3:4:5:6:7:8:9", false);
    row("1::2::3", false);
    row("1:::2", false);
    row(":1::", false);
    row("12345::", false);
    row("g::1", false);
    // The dotted form may stand only at the end of the address.
    row("1.2.3.4::", false);
    row("1:2:3:4:5:6:7:1.2.3.4", false);
    row("::ffff:192.0.2.256", false);
    // A leading zero in a dotted number is refused, even though 01 is within the range 0 to 255.
    row("::ffff:192.0.2.01", false);
    row("::ffff:192.0.2", false);
    row("127.0.0.1", false);
    row("fe80::1%eth0", false);
    row("fe80::1%25", false);
    row("v1.", false);
    row("v.x", false);
    row("vx.y", false);
    row("v1.a b", false);
    row("[::1", false);
}

void TestLinkPredicates::bracketed_host() {
    QFETCH(QByteArray, literal);
    QFETCH(bool, valid);
    // The literal is tried inside a full link with a port, so the test also covers what follows
    // the closing bracket. The joined array is a temporary that lives until the comparison is
    // done.
    QCOMPARE(split_link(view("http://[" + literal + "]:80/a.zip")).has_value(), valid);
}

void TestLinkPredicates::every_listed_extension_counts() {
    // Typed again from the list of kinds, so a slip in either copy shows.
    const QStringList listed =
        QStringLiteral(".zip .rar .7z .tar .gz .bz2 .xz .tgz .exe .msi .dmg .pkg .deb .rpm .apk "
                       ".mp4 .mkv .avi .mov .wmv .flv .webm .m4v .ts .mp3 .flac .wav .aac .ogg .m4a "
                       ".wma .opus .pdf .doc .docx .xls .xlsx .ppt .pptx .epub .jpg .jpeg .png .gif "
                       ".bmp .webp .tiff .iso .img .bin .torrent")
            .split(u' ');
    // The loop below can only find extensions missing from the library's set. Comparing the sizes
    // also reveals one that was added there and not here.
    QCOMPARE(listed.size(), qsizetype(DOWNLOADABLE_EXTENSIONS.size()));
    for (const QString &ext : listed) {
        QVERIFY2(is_clipboard_worthy(view(("https://example.com/f" + ext).toUtf8())), qPrintable(ext));
        QVERIFY2(is_clipboard_worthy(view(("http://example.com/F" + ext.toUpper()).toUtf8())),
                 qPrintable(ext));
    }
}

// Random links built from the characters the splitter cares about: nothing
// may crash, and the three functions must stay consistent with each other.
void TestLinkPredicates::garbage_never_breaks_the_rules() {
    // Some pieces are halves, such as "%2" or the single bytes C3 and A9, so that joining them can
    // build or break escapes and characters. The NUL piece needs its explicit length, as a plain
    // literal would end at once and give an empty view.
    static const std::string_view pieces[] = {
        "https://", "http://", "//", "www.", "youtube.com", "youtu.be", "x.com", "[",
        "]",        "::1",     ":",  "@",    "/",           "\\",       "?",     "#",
        "&",        "=",       "v",  "v=",   "%",           "%C3",      "%A9",   "%2",
        "+",        ";",       ".",  ".zip", "embed",       "shorts",   "\xC3",  "\xA9",
        "\xFF",     "a",       "9",  "%25",  "v1.",         " ",        "\t",    std::string_view("\0", 1)};
    // The fixed seed makes a failure repeatable with the same standard library. The distributions
    // may draw differently in another one.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> count(0, 14);
    // Both bounds are inclusive, hence the minus one. The count above may be zero, so empty links
    // are tried too.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    for (int i = 0; i < 20000; ++i) {
        std::string link;
        for (int n = count(rng); n > 0; --n)
            link += pieces[pick(rng)];
        const bool video = is_video_url(link);
        const bool worthy = is_clipboard_worthy(link);
        const std::string cleaned = clean_video_url(link);
        // Percent-encoded so that NUL, control and invalid bytes can be read in a failure message.
        const QByteArray shown = bytes(link).toPercentEncoding();
        if (worthy) QVERIFY2(link.starts_with("http://") || link.starts_with("https://"), shown.constData());
        // A video host already makes a link worthy once the prefix is right, whatever its path.
        // Links such as "//youtube.com" are left out because they lack the prefix.
        if (video && (link.starts_with("http://") || link.starts_with("https://")))
            QVERIFY2(worthy, shown.constData());
        // Changing a link is allowed only for video links, and the new text must begin with one of
        // the two rewritten forms. An unchanged link needs no check here.
        if (cleaned != link) {
            QVERIFY2(video, shown.constData());
            QVERIFY2(cleaned.starts_with("https://www.youtube.com/watch?v=") ||
                         cleaned.starts_with("https://youtu.be/"),
                     shown.constData());
        }
    }
}

// Here the link column holds the expected verdict, not an address. The whole text has to be a
// single http or https link with a host; unlike is_clipboard_worthy, the file name plays no part.
void TestLinkPredicates::http_link_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("link");
    QTest::newRow("plain file") << QByteArray("http://127.0.0.1:9/a.zip") << true;
    QTest::newRow("any path, no extension") << QByteArray("https://h/dir/") << true;
    QTest::newRow("scheme in capitals") << QByteArray("HTTPS://h/a") << true;
    QTest::newRow("user and port") << QByteArray("http://u:p@h:81/a") << true;
    QTest::newRow("IPv6 literal") << QByteArray("http://[::1]:8080/a") << true;
    QTest::newRow("video page") << QByteArray("https://youtu.be/abc") << true;
    QTest::newRow("words") << QByteArray("just some words") << false;
    QTest::newRow("two links on two lines") << QByteArray("http://h/a\nhttp://h/b") << false;
    QTest::newRow("space inside") << QByteArray("http://h/my file.zip") << false;
    QTest::newRow("other scheme") << QByteArray("ftp://h/a.zip") << false;
    QTest::newRow("no host") << QByteArray("http:///a.zip") << false;
    // The authority "u@:81" is not empty, but nothing is left between the user part and the port,
    // so there is no host.
    QTest::newRow("only user and port") << QByteArray("http://u@:81/a") << false;
    QTest::newRow("no slashes") << QByteArray("http:h/a") << false;
    QTest::newRow("stray bracket") << QByteArray("http://h]/a") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void TestLinkPredicates::http_link() {
    QFETCH(QByteArray, text);
    QFETCH(bool, link);
    QCOMPARE(is_http_link(view(text)), link);
}

void TestLinkPredicates::links_in_a_text_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("links");
    QTest::newRow("one per line, CR LF too") << QByteArray("http://h/a.zip\r\nhttps://h/b.zip\n")
                                             << QStringList{"http://h/a.zip", "https://h/b.zip"};
    // A comma or full stop that ends a phrase is cut off, while the dot inside "a.zip" stays.
    QTest::newRow("in a sentence, punctuation after")
        << QByteArray("Get http://h/a.zip, then https://h/b.zip. Done!")
        << QStringList{"http://h/a.zip", "https://h/b.zip"};
    QTest::newRow("in brackets, quotes and angle brackets")
        << QByteArray("(http://h/a) [https://h/b] \"http://h/c\" <http://h/d>")
        << QStringList{"http://h/a", "https://h/b", "http://h/c", "http://h/d"};
    QTest::newRow("a bracket of the link's own stays")
        << QByteArray("see https://h/wiki/Foo_(bar).") << QStringList{"https://h/wiki/Foo_(bar)"};
    // The search goes on after the end of a found link, so the inner address is not reported a
    // second time.
    QTest::newRow("a link in a link's query is part of it")
        << QByteArray("http://h/go?to=https://k/x") << QStringList{"http://h/go?to=https://k/x"};
    QTest::newRow("scheme in capitals") << QByteArray("HTTPS://h/A.zip") << QStringList{"HTTPS://h/A.zip"};
    QTest::newRow("each link once, in the order first seen")
        << QByteArray("http://h/b http://h/a http://h/b") << QStringList{"http://h/b", "http://h/a"};
    // A scheme has to start on its own: the "+" in "git+https" and the x in "xhttp" show that the
    // letters belong to a longer word.
    QTest::newRow("other schemes and bare words left out")
        << QByteArray("ftp://h/a git+https://h/r.git www.h.com/x xhttp://h/y") << QStringList{};
    QTest::newRow("a scheme without a host") << QByteArray("http:// and https:///x") << QStringList{};
    // A control character ends one link and the next may begin right after it, with no space
    // between. The \x01 escape stops before the h, which is not a hex digit.
    QTest::newRow("tabs and control characters end a link")
        << QByteArray("http://h/a\thttp://h/b\x01http://h/c")
        << QStringList{"http://h/a", "http://h/b", "http://h/c"};
    QTest::newRow("non-ASCII path as it was written")
        << QByteArray("https://h/Ünïcode.pdf") << QStringList{QString::fromUtf8("https://h/Ünïcode.pdf")};
    QTest::newRow("nothing") << QByteArray("") << QStringList{};
}

void TestLinkPredicates::links_in_a_text() {
    QFETCH(QByteArray, text);
    QFETCH(QStringList, links);
    QStringList found;
    // The found links are read as UTF-8 and kept in the order returned, so the list comparison
    // checks order and repeats as well as content.
    for (const std::string &link : find_http_links(view(text)))
        found << QString::fromStdString(link);
    QCOMPARE(found, links);
}

// Runs the tests under a core application, with no display needed. The .moc include below is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLinkPredicates)
#include "test_link_predicates.moc"
