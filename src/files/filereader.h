#pragma once
#include "memory/filebytes.h"
#include "work/progress.h"

#include <QString>
#include <functional>

// Reads an open file descriptor to its end into FileBytes, a few MiB per read call,
// off the GUI thread. A regular file over limit bytes is refused from its size before
// any read. Throws Cancelled at the first call after stop is set, Failure
// when the data is longer than limit bytes, readError when reading fails.
FileBytes readFileBytes(int fd, qint64 limit, const QString &readError, const StopFlag &stop);

// Tests stand in a slow or hung device: hook runs before each read call, given the
// read's stop flag. Empty to read at full speed.
void setBeforeEachReadForTests(std::function<void(const StopFlag &)> hook);
