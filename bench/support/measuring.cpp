/*
 * Times work and reads memory figures from the kernel's files. peakOfChild makes a cgroup, hands
 * its path to the child as the last argument, and reads the peak once the child has ended; without
 * a cgroup it takes the figure the child prints. For memory touched during a stretch of work,
 * faultsOf is called before and after, and freshKiB turns the two counts into KiB.
 */
#include "support/measuring.h"
#include "support/procstatus.h"
#include "work/failure.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

long hugePageKiB()
{
    QFile size(QStringLiteral("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"));
    const long bytes = size.open(QIODevice::ReadOnly) ? size.readAll().trimmed().toLong() : 0;
    // Falls back to 2 MiB pages when the size cannot be read, which also keeps freshKiB from
    // dividing by zero.
    return bytes > 0 ? bytes / 1024 : 2048;
}

} // namespace

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Needs at least one value; an even count gives the upper middle one, so 1, 2, 3, 4 gives 3.
    return values[values.size() / 2];
}

double msOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    try {
        work();
    } catch (const Failure &failure) {
        std::printf("failed: %s\n", qPrintable(failure.message()));
    }
    // After a Failure this is the time up to the throw.
    return double(timer.nsecsElapsed()) / 1e6;
}

void result(const char *op, const QString &format, double program, double qt, const QString &extra)
{
    std::printf("RESULT op=%s format=%s program_ms=%.0f qt_ms=%.0f ratio=%.2f%s\n", op, qPrintable(format), program, qt,
                program / qt, qPrintable(extra));
    std::fflush(stdout);
}

QString memoryCgroup()
{
    for (const QString &root : {QStringLiteral("/sys/fs/cgroup/memory"), QStringLiteral("/sys/fs/cgroup")}) {
        const QString path = root + QStringLiteral("/bench-open-%1").arg(QCoreApplication::applicationPid());
        if (QDir().mkdir(path)) {
            // The kernel fills a new cgroup directory by itself, so a peak file here shows that
            // memory is counted: the first name is cgroup v1's, the second v2's.
            if (QFile::exists(path + "/memory.max_usage_in_bytes") || QFile::exists(path + "/memory.peak"))
                return path;
            QDir().rmdir(path);
        }
    }
    return {};
}

double cgroupPeakMiB(const QString &cgroup)
{
    for (const char *name : {"/memory.max_usage_in_bytes", "/memory.peak"}) {
        QFile peak(cgroup + name);
        if (peak.open(QIODevice::ReadOnly))
            return peak.readAll().trimmed().toDouble() / (1 << 20);
    }
    return 0;
}

void joinCgroup(const QString &cgroup)
{
    if (cgroup.isEmpty())
        return;
    QFile procs(cgroup + "/cgroup.procs");
    // Children started after this inherit the cgroup, so the helper is counted too.
    if (procs.open(QIODevice::WriteOnly))
        procs.write(QByteArray::number(getpid()));
}

std::pair<double, QString> peakOfChild(const QString &self, const QStringList &arguments)
{
    const QString cgroup = memoryCgroup();
    QProcess child;
    child.start(self, arguments + QStringList{cgroup});
    child.waitForFinished(-1);
    // The peak in KiB is the last line a child prints, whatever comes before it.
    const double peakMiB = cgroup.isEmpty() ? child.readAllStandardOutput().trimmed().split('\n').last().toDouble() / 1024
                                            : cgroupPeakMiB(cgroup);
    // A cgroup can be removed only when no process is left in it, so this follows the wait.
    if (!cgroup.isEmpty())
        QDir().rmdir(cgroup);
    return {peakMiB, cgroup.isEmpty() ? "sum" : "cgroup"};
}

long shmemKiB()
{
    return memInfoKiB("Shmem");
}

Faults faultsOf(pid_t pid)
{
    Faults counted;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        // After the name in parentheses: state is field 3, minflt field 10.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        counted.faults = fields.value(10 - 3).toLong();
    }
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly))
        for (const QByteArray &line : rollup.readAll().split('\n'))
            if (line.startsWith("AnonHugePages:"))
                counted.hugeKiB = line.mid(14).trimmed().split(' ').first().toLong();
    return counted;
}

long freshKiB(const Faults &from, const Faults &to)
{
    const long hugeKiB = std::max(0L, to.hugeKiB - from.hugeKiB), hugeFaults = hugeKiB / hugePageKiB();
    // With 4 KiB pages and 2048 KiB huge ones, 612 new faults and 4096 KiB of new huge pages mean
    // 2 huge faults and 610 small ones: 2440 + 4096 = 6536 KiB.
    return std::max(0L, to.faults - from.faults - hugeFaults) * (sysconf(_SC_PAGESIZE) / 1024) + hugeKiB;
}

pid_t helperPid()
{
    return childProcesses().value(0);
}
