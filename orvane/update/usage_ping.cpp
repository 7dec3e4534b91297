/*
 * Posts one small JSON body from its own thread and leaves quietly when the address is unsuitable,
 * a value cannot be encoded or the transfer fails.
 */
#include "orvane/update/usage_ping.h"

#include <QLocale>

#include "common/version.h"
#include "orvane/platform/platform.h"
#include "orvane/transfer/engine/http_fetch.h"
#include "orvane/update/update_manifest.h"
#include "orvane/update/update_service.h"

namespace orvane {

UsagePing::UsagePing(QString install_id, QString ping_url, QObject *parent)
    : QThread(parent)
    , _install_id(std::move(install_id))
    , _url(std::move(ping_url)) {}

QString UsagePing::os_text() {
    return system_name_and_release();
}

QString UsagePing::lang_text() {
    return QString::fromStdString(ping_lang(QLocale::system().name().toStdString()));
}

void UsagePing::run() {
    // Tested first, so without a usable address no system or locale detail is even gathered.
    if (!is_service_address(_url)) return;
    const auto body =
        ping_body(_install_id.toStdString(), APP_VERSION, os_text().toStdString(), lang_text().toStdString());
    if (!body) return;
    ServiceRequest request;
    request.url = _url.toStdString();
    request.user_agent = std::string("Orvane-Ping/") + APP_VERSION;
    request.headers = {"Content-Type: application/json"};
    request.time_out_seconds = 10;
    // The request asks this function whether to give up, so stop() works from another thread
    // through the atomic. It captures this, so the object must outlive the run.
    request.cancelled = [this] { return _stopping.load(); };
    try {
        post_body(request, *body);
    } catch (const std::exception &) {
        // Silent by design: a ping that did not arrive is not repeated.
    }
}

} // namespace orvane
