/*
 * Formats byte counts, speeds, durations and dates as the short texts of a download list. Rounding
 * goes through fixed or whole, which settle exact halves to the even digit. Dates pass through
 * parse_iso, and what it rejects is shown as "N/A".
 */
#include "orvane/downloads/cell_texts.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cfenv>
#include <cmath>
#include <cstdio>

#include "orvane/presentation/translations.h"

namespace orvane {

namespace {

// 2.5 becomes 2 and 3.5 becomes 4. The caller's rounding mode is restored, since it applies to all
// later floating-point work on the thread.
double round_half_even(double v)
{
    // nearbyint follows the current rounding mode; pin it to nearest-even.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(v);
    std::fesetround(saved);
    return r;
}

// fixed(0.125, 2) gives "0.12", because 0.125 is an exact half in binary.
QString fixed(double v, int decimals)
{
    // The C library rounds the binary value exactly, halves to even
    // (QString::asprintf does not).
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return QString::fromLatin1(buf);
}

QString whole(double v) { return QString::number(static_cast<long long>(round_half_even(v))); }

std::optional<QDateTime> parse_iso(const QString &text)
{
    // Each time part is optional but needs the one before it. A zone suffix is accepted without
    // being captured, so the clock time is kept as written: 14:07+02:00 stays 14:07.
    static const QRegularExpression re(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,6}))?)?)?)?)"
                       R"((?:Z|[+-]\d{2}(?::?\d{2}(?::?\d{2})?)?)?$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The pattern checks only digits; a date such as 2023-02-30 matches it and is turned away
    // here.
    if (!date.isValid())
        return std::nullopt;
    const int h = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int min = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int s = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    const QTime time(h, min, s);
    if (!time.isValid())
        return std::nullopt;
    return QDateTime(date, time);
}

} // namespace

// 1572864 bytes divided by 1048576 gives "1.50 MB".
QString size_text(std::int64_t bytes) { return fixed(double(bytes) / 1048576.0, 2) + " MB"; }

QString speed_text(double s)
{
    if (s < 1024)
        return fixed(s, 1) + " B/s";
    if (s < 1048576)
        return fixed(s / 1024, 1) + " KB/s";
    return fixed(s / 1048576, 1) + " MB/s";
}

// Only the two largest units are shown: 125 gives "2m 5s", and 3725 gives "1h 2m". The larger unit
// is floored so that the remainder cannot go negative.
QString time_text(double t)
{
    if (t < 60)
        return whole(t) + "s";
    if (t < 3600) {
        const double minutes = std::floor(t / 60);
        return QString::number(static_cast<long long>(minutes)) + "m " + whole(t - minutes * 60) + "s";
    }
    const double hours = std::floor(t / 3600);
    return QString::number(static_cast<long long>(hours)) + "h " + whole((t - hours * 3600) / 60) + "m";
}

// The day is passed in so that a caller can format many rows against the same date.
QString date_text(const std::optional<QString> &date_added, const QDate &today)
{
    if (!date_added || date_added->isEmpty())
        return "N/A";
    const auto dt = parse_iso(*date_added);
    if (!dt)
        return "N/A";
    const QString hm = dt->time().toString("HH:mm");
    if (dt->date() == today)
        return _t("date_today") + " " + hm;
    // addDays carries over month and year ends, so 31 December is yesterday on 1 January.
    if (dt->date() == today.addDays(-1))
        return _t("date_yesterday") + " " + hm;
    // Month names are fixed English, unlike the translated words above. The index is in range
    // because parse_iso returns valid dates only; the result looks like "05 Mar 14:07".
    static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QString::asprintf("%02d ", dt->date().day()) + MONTHS[dt->date().month() - 1] + " " + hm;
}

QString date_text(const std::optional<QString> &date_added) { return date_text(date_added, QDate::currentDate()); }

// Has no B/s step, unlike speed_text: 512 is shown as "0.5 KB/s".
QString status_speed_text(double s)
{
    if (s < 1048576)
        return fixed(s / 1024, 1) + " KB/s";
    return fixed(s / 1048576, 1) + " MB/s";
}

} // namespace orvane
