/*
 * Gives tests on Windows the same helpers, of which a few have a real effect here. Mounting runs
 * the host's mount and umount programs through HostProcess, a certificate can be added to the
 * current user's root store, and CreationCounter watches a folder from its own thread. The
 * remaining helpers report false or an empty value, which lets a test skip the case. The counter's
 * thread and its owner share the folder handle, a stop event and an atomic count; the thread must
 * end before the handles are closed.
 */
#include "tests/support/system_faults.h"

#include <QFile>
#include <QString>
#include <atomic>
#include <thread>
#include <windows.h>

#include <wincrypt.h> // after windows.h

#include "tests/support/host_process.h"

namespace orvane::test {

// A Windows process has no file size limit of its own.
FileSizeLimit::FileSizeLimit(std::int64_t) {}
FileSizeLimit::~FileSizeLimit() = default;

namespace {
bool host_command(const QString &program, const QStringList &arguments) {
    HostProcess process;
    // Success needs a start, an end within 30 seconds and exit code 0; && stops at the first step
    // that fails.
    return process.start(program, arguments) && process.wait_for_finished(30000) && process.exit_code() == 0;
}
} // namespace

bool mount_tmpfs(const QString &folder, const QString &size, bool read_only) {
    // A size of "1m" with read_only gives "size=1m,ro".
    const QString options = QStringLiteral("size=") + size + (read_only ? QStringLiteral(",ro") : QString());
    return host_command(QStringLiteral("mount"),
                        {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), options,
                         QStringLiteral("tmpfs"), host_path(folder)});
}

void unmount(const QString &folder) {
    host_command(QStringLiteral("umount"), {host_path(folder)});
}

bool make_fifo(const QString &) {
    return false;
}

bool make_zero_device(const QString &) {
    return false;
}

bool make_symlink(const QString &, const QString &) {
    return false;
}

QString account_home() {
    return {};
}

bool make_read_only_for_others(const QString &) {
    return false;
}

std::optional<FileIdentity> file_identity(const QString &) {
    return std::nullopt;
}

bool trust_in_system_store(const QString &ca_file) {
    QFile file(ca_file);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QByteArray pem = file.readAll();
    const qsizetype begin = pem.indexOf("-----BEGIN CERTIFICATE-----");
    const qsizetype end = pem.indexOf("-----END CERTIFICATE-----");
    // Since begin is not negative here, end < begin also covers a missing end marker, where end is
    // -1.
    if (begin < 0 || end < begin) return false;
    // The begin marker is 27 characters long, so the slice holds just the text between the
    // markers. fromBase64 skips the line breaks in it. Only the first certificate of the file is
    // taken.
    const QByteArray der = QByteArray::fromBase64(pem.mid(begin + 27, end - begin - 27));
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!store) return false;
    // Replacing an existing entry lets the same certificate be added again without an error.
    const bool added = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.constData()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return added;
}

std::optional<bool> kill_when_created(const QString &, const QStringList &, const QString &, const QString &,
                                      int) {
    return std::nullopt;
}

struct CreationCounter::Impl {
    HANDLE folder = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;
    std::wstring prefix;
    // Atomic because the watcher thread raises it while count() reads it from another thread.
    std::atomic<int> count{0};
    std::thread watcher;

    // Runs on the watcher thread. Each round starts one overlapped read of the folder, then waits
    // for either its completion or the stop event.
    void watch() {
        alignas(DWORD) char buffer[16384];
        OVERLAPPED io{};
        io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (;;) {
            ResetEvent(io.hEvent);
            if (!ReadDirectoryChangesW(folder, buffer, sizeof buffer, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                       nullptr, &io, nullptr))
                break;
            HANDLE events[2] = {io.hEvent, stop};
            DWORD length = 0;
            // If both events are set, the lower index wins, so finished changes are counted before
            // the stop is seen in a later round.
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(folder, &io);
                // Waits until the cancelled read has really ended. Until then the system may still
                // write to buffer and io, which live on this stack.
                GetOverlappedResult(folder, &io, &length, TRUE);
                break;
            }
            if (!GetOverlappedResult(folder, &io, &length, FALSE)) break;
            // A length of 0 means that no records were delivered, so the buffer is not read.
            for (DWORD at = 0; length > 0;) {
                const auto *e = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(buffer + at);
                // The name has no terminating NUL and its length is in bytes: "a.mp4" has 10,
                // which makes 5 characters.
                const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
                // A file renamed within the folder arrives with other action codes and is not
                // counted.
                if (e->Action == FILE_ACTION_ADDED && name.rfind(prefix, 0) == 0) ++count;
                if (e->NextEntryOffset == 0) break;
                at += e->NextEntryOffset;
            }
        }
        CloseHandle(io.hEvent);
    }
};

CreationCounter::CreationCounter(const QString &folder, const QString &name_prefix)
    : _impl(std::make_unique<Impl>()) {
    _impl->prefix = name_prefix.toStdWString();
    // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OVERLAPPED allows a read
    // that the stop event can interrupt. Full sharing keeps the watch from blocking others who use
    // the folder.
    _impl->folder = CreateFileW(folder.toStdWString().c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (_impl->folder == INVALID_HANDLE_VALUE) return;
    _impl->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    _impl->watcher = std::thread([d = _impl.get()] { d->watch(); });
}

CreationCounter::~CreationCounter() {
    if (_impl->folder == INVALID_HANDLE_VALUE) return;
    // The order matters: signal, join, then close, because the thread uses both handles until it
    // returns.
    SetEvent(_impl->stop);
    _impl->watcher.join();
    CloseHandle(_impl->stop);
    CloseHandle(_impl->folder);
}

bool CreationCounter::active() const {
    return _impl->folder != INVALID_HANDLE_VALUE;
}

int CreationCounter::count() {
    return _impl->count;
}

} // namespace orvane::test
