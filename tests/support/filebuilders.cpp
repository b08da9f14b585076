/*
 * Assembles PNG chunks and a tiny GIF from raw bytes.
 */
#include "support/filebuilders.h"

#include <QtEndian>
#include <zlib.h>

#include <algorithm>

QByteArray pngChunk(const char *type, const QByteArray &body)
{
    // The CRC covers type and body, while the length counts the body alone; an empty body still
    // gives 12 bytes.
    const QByteArray typed = QByteArray(type, 4) + body;
    QByteArray length(4, '\0'), crc(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), length.data());
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))),
                          crc.data());
    return length + typed + crc;
}

QByteArray gifWithCodes(int codeBytes)
{
    // Screen 1 x 1 with a two-colour table, then the image at (0, 0), 1 x 1, code size 2.
    QByteArray gif = QByteArray("GIF89a\x01\0\x01\0\x80\0\0", 13) + QByteArray(6, '\0');
    gif += QByteArray("\x2c\0\0\0\0\x01\0\x01\0\0\x02", 11);
    // Each sub-block starts with its own length byte: 600 codes become blocks of 255, 255 and 90.
    // Zero codes add no block, leaving just the terminator below.
    for (int left = codeBytes; left > 0; left -= 255)
        gif += char(std::min(left, 255)) + QByteArray(std::min(left, 255), '\x44');
    return gif + QByteArray("\0\x3b", 2);
}
