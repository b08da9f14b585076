#pragma once
#include <QImage>

// Gives a palette picture a colour for every index its pixels hold: Qt's BMP reader
// keeps indices past a short colour table, which painting would look up past the
// table's end. The colours added are those Qt's conversion to 32 bits gives such
// indices (opaque black; white for a 1-bit picture's second), and so what a save writes.
void coverIndices(QImage &image);
