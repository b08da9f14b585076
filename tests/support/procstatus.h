#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <sys/types.h>
#include <unistd.h>

// What /proc tells of this process and its children: memory figures and the
// processes started, read from outside as a user would see them.

// A field of a process's status in KiB ("self" for this one, "VmHWM" for its peak); 0
// once the process is gone.
qint64 statusKiB(const QByteArray &field, const QString &process = QStringLiteral("self"));

// A field of the system's /proc/meminfo in KiB ("Shmem").
qint64 memInfoKiB(const QByteArray &field);

// Sets this process's peak resident size back to what it holds now; false if the
// kernel does not let it.
bool resetPeakMemory();

// Field n (from 1) of a process's /proc stat line after its name: 1 is the state, 2
// the parent. Empty once the process is gone.
QString statField(const QString &pid, int n);

// The processes parent has started and not yet reaped; looked at, not waited for.
QList<pid_t> childProcesses(pid_t parent = getpid());
