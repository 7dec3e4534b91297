/*
 * Fetches the manifest on its own thread and emits one signal if it offers a newer version. An
 * unsuitable address, a failed fetch, an unusable manifest or a stop each end the run without a
 * signal.
 */
#include "orvane/update/update_checker.h"

#include "common/version.h"
#include "orvane/transfer/engine/http_fetch.h"
#include "orvane/update/update_manifest.h"
#include "orvane/update/update_service.h"

namespace orvane {

UpdateChecker::UpdateChecker(QString manifest_url, QObject *parent)
    : QThread(parent)
    , _url(std::move(manifest_url)) {}

bool UpdateChecker::_is_newer(const QString &remote, const QString &current) {
    // The orvane:: prefix is needed: inside the class the bare name finds this member, which takes
    // QString.
    return orvane::_is_newer(remote.toStdString(), current.toStdString());
}

void UpdateChecker::run() {
    if (!is_service_address(_url)) return;
    ServiceRequest request;
    request.url = _url.toStdString();
    request.user_agent = std::string("Orvane-UpdateChecker/") + APP_VERSION;
    request.time_out_seconds = 10;
    request.cancelled = [this] { return _stopping.load(); };
    std::string body;
    try {
        body = fetch_text(request);
    } catch (const std::exception &) {
        return; // no connection, TLS, an error status, a refused redirect: nothing to say
    }
    const auto offer = read_update_manifest(body, APP_VERSION);
    // The flag is read again because a stop may come after the body has arrived.
    if (!offer || _stopping) return;
    Q_EMIT update_available(QString::fromStdString(offer->version),
                            QString::fromStdString(offer->download_url), QString::fromStdString(offer->notes),
                            QString::fromStdString(offer->signature));
}

} // namespace orvane
