#pragma once

#include <QString>
#include <QTemporaryDir>

namespace orvane::test {

// A throwaway CA and certificates made with the openssl program:
// - server: signed by the CA for 127.0.0.1 and localhost;
// - wrong_host: signed by the CA, but for wrong.example only;
// - self_signed: for 127.0.0.1, signed by nobody we trust.
class TestCertificates {
public:
    bool create(); // false with error() set, e.g. when openssl is missing
    QString error() const { return _error; }

    QString ca_file() const { return _path("ca.pem"); }
    QString server_certificate() const { return _path("server.pem"); }
    QString server_key() const { return _path("server.key"); }
    QString wrong_host_certificate() const { return _path("wrong.pem"); }
    QString wrong_host_key() const { return _path("wrong.key"); }
    QString self_signed_certificate() const { return _path("self.pem"); }
    QString self_signed_key() const { return _path("self.key"); }

private:
    QString _path(const char *name) const { return _dir.filePath(QString::fromLatin1(name)); }
    bool _openssl(const QStringList &arguments);

    QTemporaryDir _dir;
    QString _error;
};

} // namespace orvane::test
