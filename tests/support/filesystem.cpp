/*
 * Controls the process's file privileges and file size limit, and wraps whole-file reads, writes
 * and folder listings.
 */
#include "filesystem.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

void honourFilePermissions()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        qFatal("capget failed");
    // These capabilities let root pass over permission bits. Their numbers are below 32, so they
    // all sit in data[0]; clearing permitted too keeps them from being raised again.
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[0].effective &= ~(1u << capability), data[0].permitted &= ~(1u << capability);
    if (syscall(SYS_capset, &header, data) != 0)
        qFatal("capset failed");
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    // By default this signal kills the process; ignored, an oversized write fails with an error
    // instead. It stays ignored after the destructor.
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_previous);
    // Just the soft limit changes: an unprivileged process could not raise a lowered hard limit
    // again when restoring.
    const rlimit limit{bytes, m_previous.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_previous);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}
