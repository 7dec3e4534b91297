#pragma once

// What the browser end-to-end tests share: the real programs, the history
// file a run leaves, and the Orvane processes it started.

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <sys/types.h>

#include "common/handoff.h"

namespace browser_road {

inline const QString ORVANE = QDir::cleanPath(QStringLiteral(ORVANE_BIN_DIR "/orvane"));
inline const QString NAVOLET = QDir::cleanPath(QStringLiteral(ORVANE_BIN_DIR "/../lib/orvane/navolet"));

inline QJsonArray history(const QString &appdata) {
    QFile f(appdata + "/Ferrowind/downloads.json");
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
}

inline QStringList urls_of(const QJsonArray &records) {
    QStringList urls;
    for (const QJsonValue &r : records)
        urls << r.toObject().value("url").toString();
    return urls;
}

// Orvane processes of this test: our binary, with our APPDATA.
inline QList<pid_t> orvane_processes(const QString &appdata) {
    QList<pid_t> found;
    const QByteArray marker = "APPDATA=" + appdata.toUtf8();
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number || QFile::symLinkTarget("/proc/" + entry + "/exe") != ORVANE) continue;
        QFile environ_file("/proc/" + entry + "/environ");
        if (!environ_file.open(QIODevice::ReadOnly)) continue;
        if (environ_file.readAll().split('\0').contains(marker)) found << pid;
    }
    return found;
}

inline bool port_answers() {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, orvane::APP_PORT);
    const bool ok = probe.waitForConnected(200);
    probe.abort();
    return ok;
}

// A JavaScript string literal of the text.
inline QString js_string(const QString &text) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

} // namespace browser_road
