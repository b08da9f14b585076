#pragma once
#include <QString>
#include <QStringList>
#include <functional>
#include <sys/types.h>
#include <utility>
#include <vector>

// The picture benchmarks' measuring kit: medians, times, RESULT lines, and the memory a
// process and its children take, from the kernel's counts.

double median(std::vector<double> values);

// The milliseconds work takes; a Failure it throws is printed, not passed on.
double msOf(const std::function<void()> &work);

// One RESULT line of the program's figure against Qt's, with extra appended as is.
void result(const char *op, const QString &format, double program, double qt, const QString &extra = {});

// Where a process's memory is counted with its children's: a memory cgroup of its own
// (as root), whose peak is the two processes' combined peak. Empty when there is none.
QString memoryCgroup();
double cgroupPeakMiB(const QString &cgroup);
// Moves this process into the cgroup; nothing when it is empty.
void joinCgroup(const QString &cgroup);

// Peak of a child's run in a memory cgroup of its own (or the sum of the child's
// processes' peaks, which it prints, without one), and how it was counted.
std::pair<double, QString> peakOfChild(const QString &self, const QStringList &arguments);

// A process's page faults so far (its threads', living and ended) and its memory in
// huge pages now.
struct Faults
{
    long faults = 0;
    long hugeKiB = 0;
};
Faults faultsOf(pid_t pid);

// Shared memory in the whole system: the kept copy of the file is a memory file filled
// by the kernel, which no page fault of the editor counts.
long shmemKiB();

// The memory first touched between two counts: each fault brings in one page, a huge
// one for each huge page that came (nothing in huge pages is given back in between:
// the pixels and the file stay), a small one for the rest.
long freshKiB(const Faults &from, const Faults &to);

// The editor's child: the helper started for the open dialog.
pid_t helperPid();
