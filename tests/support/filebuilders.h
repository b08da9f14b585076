#pragma once
#include <QByteArray>

// Pieces of picture files built byte by byte, for fixtures, seeds and benchmarks.

// A PNG chunk: its length, type, body and CRC.
QByteArray pngChunk(const char *type, const QByteArray &body);

// A 1 x 1 GIF whose one image carries codeBytes bytes of codes (0x44 each), in
// sub-blocks of 255.
QByteArray gifWithCodes(int codeBytes);
