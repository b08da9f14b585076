/*
 * Reads process and memory figures from the text files Linux keeps under /proc. One line parser
 * serves both the per-process and the system-wide figures, and the child search compares the
 * parent field of the entries found there.
 */
#include "support/procstatus.h"

#include <QDir>
#include <QFile>

namespace {

// The number after "field:" in a /proc file of such lines; 0 if there is none.
qint64 fieldKiB(const QString &path, const QByteArray &field)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    return 0;
}

} // namespace

// The name may hold spaces, so fields count from its end.
QString statField(const QString &pid, int n)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    // What follows the last parenthesis starts with a space, so section 0 is empty and counting
    // begins at 1: "7 (my app) S 3" gives S for 1 and 3 for 2.
    return QString::fromLatin1(status.readAll()).section(QLatin1Char(')'), -1).section(QLatin1Char(' '), n, n);
}

qint64 statusKiB(const QByteArray &field, const QString &process)
{
    return fieldKiB(QStringLiteral("/proc/%1/status").arg(process), field);
}

qint64 memInfoKiB(const QByteArray &field)
{
    return fieldKiB(QStringLiteral("/proc/meminfo"), field);
}

bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

QList<pid_t> childProcesses(pid_t parent)
{
    QList<pid_t> found;
    const QString self = QString::number(parent);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (statField(entry, 2) == self)
            found << entry.toInt();
    return found;
}
