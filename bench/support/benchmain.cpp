/*
 * Tries the child modes before building the Application, since some of them build their own and a
 * process may hold only one.
 */
#include "support/benchmain.h"

#include "support/children.h"
#include "widgets/application.h"

#include <QCoreApplication>

int benchMain(int argc, char **argv, const std::function<void(const BenchArguments &arguments, const QString &self)> &body)
{
    if (const std::optional<int> exitCode = runChildMode(argc, argv))
        return *exitCode;
    Application app(argc, argv);
    printFailures(app);
    body(benchArguments(argc, argv), QCoreApplication::applicationFilePath());
    return 0;
}
