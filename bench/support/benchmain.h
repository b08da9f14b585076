#pragma once
#include "support/benchfiles.h"

#include <QString>
#include <functional>

// The start every big-picture benchmark program shares: the child mode its arguments
// name, if any; else the application with its failures printed, then body with the
// arguments and the program's own path (for the children it starts).
int benchMain(int argc, char **argv, const std::function<void(const BenchArguments &arguments, const QString &self)> &body);
