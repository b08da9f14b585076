#pragma once

// Qt reads QT_IMAGEIO_MAXALLOC at its first decode and then puts it above the
// program's own limit: the variable goes before Qt can see it. Returns argc, so that
// it can run in the application's constructor before Qt's.
int &withoutImageLimitVariable(int &argc);
