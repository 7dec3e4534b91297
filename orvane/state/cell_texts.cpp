/*
 * Builds the texts for sizes, speeds, times and dates from raw values. For speeds, and for times
 * of a minute or more, the unit is settled after rounding, so a value that rounds up to the next
 * unit is shown in that unit. Stored dates are parsed by hand and compared with today for the
 * short forms; a missing or malformed one becomes N/A.
 */
#include "orvane/state/cell_texts.h"

#include <QRegularExpression>
#include <cfenv>
#include <cmath>
#include <cstdio>

#include "orvane/i18n/translations.h"

namespace orvane {

namespace {

// 2.5 gives 2 and 3.5 gives 4. The caller's rounding mode is put back because other arithmetic
// depends on it.
double round_half_even(double v) {
    // nearbyint follows the current rounding mode; pin it to nearest-even.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(v);
    std::fesetround(saved);
    return r;
}

QString fixed(double v, int decimals) {
    // The C library rounds the binary value exactly, halves to even
    // (QString::asprintf does not).
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return QString::fromLatin1(buf);
}

QString whole(double v) {
    return QString::number(static_cast<long long>(round_half_even(v)));
}

// Reads exactly count ASCII digits, so "07" gives 7, and returns -1 when the text is too short or
// another character turns up.
int digits(const QString &text, qsizetype at, int count) {
    if (at + count > text.size()) return -1;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[at + i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// YYYY-MM-DD[(T| )HH[:MM[:SS[.ffffff]]]][Z|+HH[:MM]] by hand: a regular
// expression, or a QDateTime in local time (which consults the time zone
// database), costs too much for every row of a long history.
std::optional<std::pair<QDate, QTime>> parse_iso(const QString &text) {
    // These reads may come before the length check because digits tests the end itself; text[4]
    // and text[7] are reached only when the length is at least 10.
    const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    if (y < 0 || mo < 0 || d < 0 || text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const QDate date(y, mo, d);
    if (!date.isValid()) return std::nullopt;
    // Fields left out stay 0, so a date alone means midnight.
    int fields[3] = {0, 0, 0};
    qsizetype at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        ++at;
        for (int f = 0; f < 3; ++f) {
            if (f > 0) {
                if (at >= text.size() || text[at] != ':') break;
                ++at;
            }
            if ((fields[f] = digits(text, at, 2)) < 0) return std::nullopt;
            at += 2;
            if (f == 2 && at < text.size() && (text[at] == '.' || text[at] == ',')) {
                const qsizetype first = ++at;
                // The fraction is skipped, not kept. At most six digits are taken; a seventh is
                // left over for the zone check, which refuses the text.
                while (at < text.size() && at - first < 6 && text[at].isDigit())
                    ++at;
                if (at == first) return std::nullopt;
            }
        }
    }
    if (at < text.size()) {
        // A zone suffix is accepted and the wall-clock fields taken as they stand.
        const QString zone = text.mid(at);
        static const QRegularExpression zone_re(
            QStringLiteral(R"(^(?:Z|[+-]\d{2}(?::?\d{2}(?::?\d{2})?)?)$)"));
        if (!zone_re.match(zone).hasMatch()) return std::nullopt;
    }
    const QTime time(fields[0], fields[1], fields[2]);
    if (!time.isValid()) return std::nullopt;
    return std::make_pair(date, time);
}

// Pads 7 to "07"; works for 0 to 99 only.
QString two(int v) {
    return QString(QChar('0' + v / 10)) + QChar('0' + v % 10);
}

// True when `v` shown with one decimal stays below 1024: "1024.0 KB/s" is "1.0 MB/s".
bool shows_below_1024(double v) {
    return std::strtod(fixed(v, 1).toLatin1().constData(), nullptr) < 1024;
}

} // namespace

// 1572864 bytes give "1.50 MB". There is no smaller unit, so 1024 bytes read "0.00 MB".
QString size_text(std::int64_t bytes) {
    if (bytes < 0) return "--"; // no size a file can have
    return fixed(double(bytes) / 1048576.0, 2) + " MB";
}

QString speed_text(double s) {
    if (s < 1024 && shows_below_1024(s)) return fixed(s, 1) + " B/s";
    if (s < 1048576 && shows_below_1024(s / 1024)) return fixed(s / 1024, 1) + " KB/s";
    return fixed(s / 1048576, 1) + " MB/s";
}

QString time_text(double t) {
    if (t < 60) return whole(t) + "s";
    if (t < 3600) {
        // 119.6 gives 1 minute and 59.6 seconds, rounded to 60 and carried to "2m 0s". 3599.7
        // carries to 60 minutes, so t becomes 3600 and the hours part below shows "1h 0m".
        double minutes = std::floor(t / 60);
        double seconds = round_half_even(t - minutes * 60);
        if (seconds >= 60) ++minutes, seconds = 0; // a rounded remainder carries
        if (minutes < 60)
            return QString::number(static_cast<long long>(minutes)) + "m " +
                   QString::number(static_cast<long long>(seconds)) + "s";
        t = 3600;
    }
    double hours = std::floor(t / 3600);
    // 7190 gives 1 hour and 59.8 minutes, rounded to 60 and carried to "2h 0m".
    double minutes = round_half_even((t - hours * 3600) / 60);
    if (minutes >= 60) ++hours, minutes = 0;
    return QString::number(static_cast<long long>(hours)) + "h " +
           QString::number(static_cast<long long>(minutes)) + "m";
}

// The stored wall-clock date is compared with today as it stands; a zone suffix does not shift it.
QString date_text(const std::optional<QString> &date_added, const QDate &today) {
    if (!date_added || date_added->isEmpty()) return "N/A";
    const auto dt = parse_iso(*date_added);
    if (!dt) return "N/A";
    const auto &[date, time] = *dt;
    const QString hm = two(time.hour()) + ':' + two(time.minute());
    if (date == today) return _t("date_today") + " " + hm;
    if (date == today.addDays(-1)) return _t("date_yesterday") + " " + hm;
    static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The year is left out: 2024-03-05T14:07 reads "05 Mar 14:07" when it is neither today nor
    // yesterday.
    return two(date.day()) + ' ' + MONTHS[date.month() - 1] + ' ' + hm;
}

QString date_text(const std::optional<QString> &date_added) {
    return date_text(date_added, QDate::currentDate());
}

// Unlike speed_text this has no B/s step, so 512 gives "0.5 KB/s".
QString status_speed_text(double s) {
    if (s < 1048576 && shows_below_1024(s / 1024)) return fixed(s / 1024, 1) + " KB/s";
    return fixed(s / 1048576, 1) + " MB/s";
}

} // namespace orvane
