#include "orvane/platform/child_group.h"

#include <QProcess>
#include <windows.h>

namespace orvane {

ChildGroup::ChildGroup(QProcess &process, int, bool end_with_parent)
    : _process(process) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job && end_with_parent) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    _job = job;
}

ChildGroup::~ChildGroup() {
    if (_job) CloseHandle(static_cast<HANDLE>(_job));
}

void ChildGroup::started() {
    _leader = _process.processId();
    if (!_job || _leader <= 0) return;
    // What the child starts from now on joins the job with it. A job the
    // child cannot join (an outer one that forbids it) leaves the child alone
    // to be ended.
    HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(_leader));
    if (!child || !AssignProcessToJobObject(static_cast<HANDLE>(_job), child)) {
        CloseHandle(static_cast<HANDLE>(_job));
        _job = nullptr;
    }
    if (child) CloseHandle(child);
}

void ChildGroup::interrupt() {
    kill();
}

void ChildGroup::kill() {
    if (_job) TerminateJobObject(static_cast<HANDLE>(_job), 1);
    _process.kill();
}

void ChildGroup::reap() {
    if (_job) TerminateJobObject(static_cast<HANDLE>(_job), 1);
}

} // namespace orvane
