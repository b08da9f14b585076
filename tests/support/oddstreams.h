#pragma once
#include <QByteArray>
#include <QList>

// PNG files whose deflate data is written bit by bit, with Huffman codes zlib's own
// compressor never writes: incomplete ones, which zlib (so Qt) refuses though ISA-L
// decodes them as long as the data uses no code left unassigned, and the one kind of
// incomplete code zlib takes.
struct OddPng
{
    const char *name;
    QByteArray png;
    bool zlibTakes;
};

QList<OddPng> oddDeflatePngs();
