#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <sys/resource.h>

// Root ignores file permissions; drop that override so read-only files and folders
// refuse writes as they do for users.
void honourFilePermissions();

// Limits the size of files this process writes; a longer write fails (EFBIG) instead
// of killing the process. Lifted again on destruction.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

private:
    rlimit m_previous;
};

QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &bytes);
QStringList entriesOf(const QString &folder);
