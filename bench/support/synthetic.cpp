/*
 * Makes test pictures from fixed seeds and encodes GIFs by hand. cameraLike adds up ValueNoise
 * layers, from broad light down to fine texture, and puts grain on every pixel. literalGif writes
 * each pixel as its own LZW code, so the data is valid GIF but not compressed.
 */
#include "support/synthetic.h"

#include <algorithm>
#include <vector>

namespace {

// Mixes the bits so that neighbouring grid indexes give unrelated values.
quint32 hash32(quint32 x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

// Random values every cell pixels, smoothly interpolated between: structure at that scale.
struct ValueNoise
{
    int cell, columns;
    std::vector<float> grid;

    // The two extra columns hold the last partial cell and the right-hand neighbour at() reads: a
    // width of 6000 with cells of 700 gives 10 columns, and x = 5999 reads columns 8 and 9. Rows
    // work the same way.
    ValueNoise(QSize size, int cell, quint32 seed) : cell(cell), columns(size.width() / cell + 2)
    {
        grid.resize(size_t(columns) * size_t(size.height() / cell + 2));
        for (size_t i = 0; i < grid.size(); ++i)
            grid[i] = float(hash32(quint32(i) * 2654435761u ^ seed) & 0xFFFF) / 32768.f - 1.f;
    }
    float at(int x, int y) const
    {
        float fx = float(x % cell) / float(cell), fy = float(y % cell) / float(cell);
        // Eases the fraction so that the slope is zero at cell borders; plain linear blending
        // would show the grid as creases.
        fx = fx * fx * (3 - 2 * fx);
        fy = fy * fy * (3 - 2 * fy);
        const float *r0 = &grid[size_t(y / cell) * size_t(columns) + size_t(x / cell)], *r1 = r0 + columns;
        return (r0[0] + (r0[1] - r0[0]) * fx) * (1 - fy) + (r1[0] + (r1[1] - r1[0]) * fx) * fy;
    }
};

} // namespace

QImage cameraLike(QSize size)
{
    constexpr float detail = 3, grain = 10;
    QImage image(size, QImage::Format_RGB32);
    const ValueNoise light(size, 700, 1), hue(size, 900, 2), warm(size, 350, 3), shapes(size, 120, 4),
        texture(size, 24, 5), fine(size, 5, 6);
    quint32 state = 0x2545F491u;
    const auto noise = [&state] { // -1..1, peaked at 0
        state = state * 1664525u + 1013904223u;
        const float a = float(state >> 24);
        state = state * 1664525u + 1013904223u;
        return (a + float(state >> 24)) / 255.f - 1.f;
    };
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // A threshold on a smooth layer gives hard outlines, where brightness and warmth jump
            // together.
            const bool object = shapes.at(x, y) > 0.1f;
            const float l = 120 + 70 * light.at(x, y) + (object ? 40.f : -10.f)
                            + detail * (18 * texture.at(x, y) + 12 * fine.at(x, y));
            const float h = 40 * hue.at(x, y), w = 30 * warm.at(x, y) + (object ? 25.f : 0.f);
            // Shared by all three channels; red and blue add half-strength noise of their own.
            const float g = grain * noise();
            line[x] = qRgb(std::clamp(int(l + w + g + grain * 0.5f * noise()), 0, 255),
                           std::clamp(int(l + h * 0.3f + g), 0, 255),
                           std::clamp(int(l - w + h + g + grain * 0.5f * noise()), 0, 255));
        }
    }
    return image;
}

QByteArray literalGif(const QImage &indexed)
{
    QByteArray gif("GIF89a");
    auto le16 = [&](int v) { gif += char(v & 0xFF); gif += char(v >> 8); };
    le16(indexed.width());
    le16(indexed.height());
    // Announces a global table of 256 colours, so the loop below must write exactly that many,
    // black where the image has fewer. The length is given because the bytes include zeros.
    gif += QByteArray("\xF7\0\0", 3);
    const QList<QRgb> table = indexed.colorTable();
    for (int i = 0; i < 256; ++i) {
        const QRgb c = i < table.size() ? table[i] : 0;
        gif += char(qRed(c)), gif += char(qGreen(c)), gif += char(qBlue(c));
    }
    gif += ',';
    le16(0), le16(0), le16(indexed.width()), le16(indexed.height());
    gif += QByteArray("\0\x08", 2);
    QByteArray codes;
    quint32 bits = 0, count = 0;
    auto put = [&](int code) {
        // Codes are packed lowest bit first: a first code of 256 puts out a zero byte and leaves
        // its top bit as the lowest of the next byte.
        bits |= quint32(code) << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8)
            codes += char(bits & 0xFF);
    };
    int sinceClear = 0;
    for (int y = 0; y < indexed.height(); ++y)
        for (int x = 0; x < indexed.width(); ++x) {
            // Clearing every 250 pixels keeps codes at 9 bits. A decoder adds an entry for each
            // pixel after the first, from 258 on, so it reaches at most 507, short of the 512
            // where codes grow to 10 bits.
            if (sinceClear++ % 250 == 0)
                put(256);
            put(indexed.constScanLine(y)[x]);
        }
    put(257);
    if (count)
        codes += char(bits & 0xFF);
    // GIF data comes in blocks of at most 255 bytes, each led by its size; the zero size at the
    // end closes them.
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const QByteArray block = codes.mid(at, 255);
        gif += char(block.size());
        gif += block;
    }
    return gif + QByteArray("\0;", 2);
}
