/*
 * Unsets the variable process-wide and passes argc through by reference.
 */
#include "imagelimitvariable.h"

#include <QtGlobal>

int &withoutImageLimitVariable(int &argc)
{
    qunsetenv("QT_IMAGEIO_MAXALLOC");
    return argc;
}
