/*
 * Builds a small certificate authority and three leaf certificates by running the openssl program
 * in a temporary folder. create() chains the runs with &&, so the first failure ends the work and
 * later steps can rely on the files of earlier ones. _openssl() starts each run, waits for it and
 * puts the reason for a failure in _error. The file names written here are the ones the class's
 * accessors return, so both must change together.
 */
#include "tests/support/test_certificates.h"

#include <QFile>

#include "tests/support/host_process.h"

namespace orvane::test {

bool TestCertificates::_openssl(const QStringList &arguments) {
    // The host's openssl (under Wine too): the arguments name files of the
    // working folder only.
    static const QString program = find_host_program(QStringLiteral("openssl"));
    if (program.isEmpty()) {
        _error = QStringLiteral("openssl is not installed");
        return false;
    }
    HostProcess process;
    // The temporary folder is the working folder, so arguments can use bare names such as
    // "ca.pem", which need no path translation for the host.
    if (!process.start(program, arguments, host_path(_dir.path()))) {
        _error = QStringLiteral("openssl did not start: ") + process.error_string();
        return false;
    }
    if (!process.wait_for_finished(30000) || process.exit_code() != 0) {
        _error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.output()));
        return false;
    }
    return true;
}

bool TestCertificates::create() {
    if (!_dir.isValid()) {
        _error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    // A new P-256 key for each certificate. -nodes leaves the key file unencrypted, so nothing
    // asks for a passphrase.
    const QStringList ec_key = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // Makes one certificate in two runs: a key with a signing request, then the CA's signature on
    // it. For "server" this leaves server.key, server.csr and server.pem. It needs ca.pem and
    // ca.key in the folder.
    const auto signed_by_ca = [&](const QString &name, const QString &common_name, const QString &alt_names) {
        QFile ext(_path("ext.cnf"));
        if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        // The alternative names go in through this file at signing time, since they are not part
        // of the request. Each call overwrites it, which works because the runs follow one
        // another.
        ext.write(QStringLiteral("subjectAltName=%1\nbasicConstraints=CA:FALSE\n").arg(alt_names).toLatin1());
        ext.close();
        return _openssl(QStringList{QStringLiteral("req")} + ec_key +
                        QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                    QStringLiteral("-out"), name + QStringLiteral(".csr"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=") + common_name}) &&
               _openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                         name + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                         QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                         QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                         QStringLiteral("-extfile"), QStringLiteral("ext.cnf"), QStringLiteral("-out"),
                         name + QStringLiteral(".pem")});
    };
    // The CA comes first, as both signed certificates need its key. Its extensions mark it as a CA
    // that may sign certificates. "server" matches the address and localhost, "wrong" has a valid
    // signature but another host name, and "self" has the right address but no CA behind it.
    return _openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec_key +
                    QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=Orvane Test CA"),
                                QStringLiteral("-addext"),
                                QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                QStringLiteral("-addext"),
                                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}) &&
           signed_by_ca(QStringLiteral("server"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("IP:127.0.0.1,DNS:localhost")) &&
           signed_by_ca(QStringLiteral("wrong"), QStringLiteral("wrong.example"),
                        QStringLiteral("DNS:wrong.example")) &&
           _openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec_key +
                    QStringList{QStringLiteral("-keyout"), QStringLiteral("self.key"), QStringLiteral("-out"),
                                QStringLiteral("self.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                                QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
}

} // namespace orvane::test
