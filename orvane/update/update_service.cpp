/*
 * Both endpoint addresses are made by appending a fixed path to a base URL, and the base and the
 * key are fixed at compile time.
 */
#include "orvane/update/update_service.h"

#include <QUrl>

#ifndef ORVANE_SERVICE_URL
#define ORVANE_SERVICE_URL "https://service.halcyra.invalid"
#endif
#ifndef ORVANE_UPDATE_PUBLIC_KEY
#define ORVANE_UPDATE_PUBLIC_KEY ""
#endif

namespace orvane {
namespace {
QString joined(QString base, const char *path) {
    while (base.endsWith('/'))
        base.chop(1);
    return base + QLatin1String(path);
}
} // namespace

QString service_base_url() {
    return joined(QStringLiteral(ORVANE_SERVICE_URL), "");
}
QString update_public_key() {
    return QStringLiteral(ORVANE_UPDATE_PUBLIC_KEY).trimmed();
}
QString update_check_url(const QString &base_url) {
    return joined(base_url, "/orvane/version.json");
}
bool is_service_address(const QString &url) {
    const QString host = QUrl(url).host().toLower();
    // A text without a host counts as no address. The leading dot keeps a host such as
    // "notinvalid" from matching.
    return !host.isEmpty() && host != QLatin1String("invalid") && !host.endsWith(QLatin1String(".invalid"));
}
QString usage_ping_url(const QString &base_url) {
    return joined(base_url, "/wp-json/orvane/v1/ping");
}

} // namespace orvane
