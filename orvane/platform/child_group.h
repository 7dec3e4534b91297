#pragma once

#include <QtGlobal>

class QProcess;

namespace orvane {

// A child process together with every process it starts (the media
// extractor and its FFmpeg, winget and its installers), so that one request
// stops them all. POSIX: a process group led by the child. Windows: a job
// object holding it. Used from the thread that owns the QProcess.
class ChildGroup {
public:
    // Before process.start(). keep_fd: a descriptor the child (and so its
    // group) keeps open, -1 for none (POSIX only). end_with_parent: the group
    // is stopped when this process ends, however it ends (Linux: SIGINT to
    // the child; Windows: the job ends with its last handle).
    explicit ChildGroup(QProcess &process, int keep_fd = -1, bool end_with_parent = false);
    ~ChildGroup();
    ChildGroup(const ChildGroup &) = delete;
    ChildGroup &operator=(const ChildGroup &) = delete;

    // Right after the process has started.
    void started();
    // Asks the whole group to stop: SIGINT on POSIX, where the extractor ends
    // its FFmpeg on it. Windows has no such request for a windowless child:
    // the group ends at once.
    void interrupt();
    // Ends the whole group at once.
    void kill();
    // After an interrupted child has ended: gives the rest of its group two
    // seconds, then ends what is left.
    void reap();

private:
    QProcess &_process;
    qint64 _leader = 0;
    void *_job = nullptr; // Windows only
};

} // namespace orvane
