#include "withoutplugins.h"

#include <QCoreApplication>
#include <QScopeGuard>

// Qt reads an icon from a file by asking every image format plugin about it, which
// loads them all with their libraries (TIFF, WebP, MNG, JPEG, colour management) the
// first time; a menu bar reads one as it is made. That took a quarter of the window's
// start-up, for plugins the window does not show anything with: a picture or a dialog
// loads them when it comes.
void buildWithoutPlugins(const std::function<void()> &build)
{
    const QStringList paths = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths({});
    const auto restore = qScopeGuard([&paths] { QCoreApplication::setLibraryPaths(paths); });
    build();
}
