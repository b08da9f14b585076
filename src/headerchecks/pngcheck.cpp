#include "headerchecks/formatchecks.h"

#include "formats/pngfacts.h"

#include <cstring>

namespace {

// PNG: libpng inflates every compressed text chunk (up to 8 MB each) and Qt keeps a
// copy of each, so a small file could make the decoder work for seconds and take
// gigabytes. Real files carry a handful (ImageMagick writes up to four profiles).
constexpr int maxCompressedTexts = 8;

// libpng allocates and clears a text chunk's whole claimed length before it reads a
// byte of it; Debian's build caps the other ancillary chunks it keeps at this
// (PNG_USER_CHUNK_MALLOC_MAX), so nothing larger is a picture's. Critical chunks it
// reads in pieces (IDAT) or checks the length of first (IHDR, PLTE, IEND): a file cut
// short there is the reader's to judge.
constexpr quint64 maxAncillaryChunk = 8000000;

// Whether an iTXt chunk's text is compressed: its keyword, a NUL, then the flag.
bool compressedText(const BoundedBytes &bytes, quint64 body, quint64 length)
{
    for (quint64 at = body; at < body + length && at < body + 80; ++at)
        if (bytes.at(at) == '\0')
            return bytes.at(at + 1) == 1;
    return false;
}

} // namespace

// Whether libpng may read the chunks of the PNG from start to end at little cost: no
// ancillary chunk claiming more than the data holds or libpng's cap, no more
// compressed texts than real files carry.
bool pngChunksAreModest(const BoundedBytes &bytes, quint64 start, quint64 end)
{
    int compressed = 0;
    for (quint64 chunk = start + 8; chunk + 8 <= end;) {
        bytes.passing(chunk);
        const quint64 length = *bytes.big<quint32>(chunk);
        const quint32 type = *bytes.big<quint32>(chunk + 4);
        const bool present = length + 12 <= end - chunk;
        if (isAncillary(type) && (!present || length > maxAncillaryChunk))
            return false;
        if (!present)
            break; // libpng reports the damage itself
        if (type == chunkzTXt)
            ++compressed;
        else if (type == chunkiTXt)
            compressed += compressedText(bytes, chunk + 8, length);
        else if (type == chunkIEND)
            break;
        chunk += 12 + length;
    }
    return compressed <= maxCompressedTexts;
}

bool startsPng(const BoundedBytes &bytes, quint64 offset)
{
    return bytes.has(offset, pngSignature.size())
           && std::memcmp(bytes.data() + offset, pngSignature.data(), pngSignature.size()) == 0;
}

// The size in the IHDR chunk of a PNG starting at offset; invalid when none starts there.
QSize pngSize(const BoundedBytes &bytes, quint64 offset)
{
    if (!startsPng(bytes, offset))
        return {};
    return clampedSize(bytes.big<quint32>(offset + ihdrWidthAt).value_or(0),
                       bytes.big<quint32>(offset + ihdrHeightAt).value_or(0));
}

void checkPng(const PictureFormat &format, const BoundedBytes &bytes)
{
    if (startsPng(bytes, 0) && !pngChunksAreModest(bytes, 0, bytes.size()))
        reject(format);
}
