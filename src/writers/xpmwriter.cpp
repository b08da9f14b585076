#include "writers/xpmwriter.h"

#include "formats/hashseed.h"
#include "memory/largememory.h"

#include <QIODevice>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr char symbolAlphabet[] = ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The characters for colour number index, the last one counting fastest. The first two
// characters of number 0 and of 44 * 64 + 21 trade places, so that the first colour is
// "Qt" rather than ".." as in Qt's writer.
void symbolFor(quint32 index, int cpp, char *out)
{
    for (int k = cpp - 1; k >= 2; --k) {
        out[k] = symbolAlphabet[index % 64];
        index /= 64;
    }
    if (cpp > 1) {
        constexpr quint32 swapped = 64 * 44 + 21;
        if (index == 0)
            index = swapped;
        else if (index == swapped)
            index = 0;
        out[1] = symbolAlphabet[index % 64];
        index /= 64;
    }
    out[0] = symbolAlphabet[index];
}

// Colour value to number in order of first appearance. Any 32-bit value is a colour,
// so emptiness is marked by a number of 0 and numbers are stored plus one.
class ColourNumbers
{
public:
    ColourNumbers() : m_seed(seedFor(this)) { resize(1024); }

    bool ok() const { return bool(m_slots); }

    // The colour's number, given the next one if it is new.
    quint32 number(QRgb colour)
    {
        size_t at = slot(colour);
        while (m_slots[at].number != 0) {
            if (m_slots[at].colour == colour)
                return m_slots[at].number - 1;
            at = (at + 1) & m_mask;
        }
        m_slots[at] = {colour, ++m_count};
        if (m_count * 2 > m_mask + 1)
            resize((m_mask + 1) * 2);
        return m_count - 1;
    }

    // The number of a colour numbered before.
    quint32 find(QRgb colour) const
    {
        size_t at = slot(colour);
        while (m_slots[at].colour != colour || m_slots[at].number == 0)
            at = (at + 1) & m_mask;
        return m_slots[at].number - 1;
    }

    quint32 count() const { return m_count; }

    // (colour, number) in any order.
    std::vector<quint64> entries() const
    {
        std::vector<quint64> entries;
        entries.reserve(m_count);
        for (size_t i = 0; i <= m_mask; ++i)
            if (m_slots[i].number != 0)
                entries.push_back(quint64(m_slots[i].colour) << 32 | (m_slots[i].number - 1));
        return entries;
    }

private:
    struct Slot
    {
        QRgb colour;
        quint32 number;
    };

    size_t slot(QRgb colour) const { return size_t(mix(colour ^ m_seed)) & m_mask; }

    // After a failed resize ok() is false and nothing else may be called.
    void resize(size_t size)
    {
        LargeArray<Slot> old = std::move(m_slots);
        const size_t oldSize = old ? m_mask + 1 : 0;
        m_slots = allocateLarge<Slot>(size);
        if (!m_slots)
            return;
        std::fill_n(m_slots.get(), size, Slot{0, 0});
        m_mask = size - 1;
        for (size_t i = 0; i < oldSize; ++i) {
            if (old[i].number == 0)
                continue;
            size_t at = slot(old[i].colour);
            while (m_slots[at].number != 0)
                at = (at + 1) & m_mask;
            m_slots[at] = old[i];
        }
    }

    quint64 m_seed;
    LargeArray<Slot> m_slots;
    size_t m_mask = 0;
    quint32 m_count = 0;
};

// Collects output and hands it to the device in large pieces.
class Output
{
public:
    explicit Output(QIODevice &device) : m_device(device) { m_buffer.reserve(capacity + 256); }

    void append(const char *data, size_t size)
    {
        m_buffer.append(data, qsizetype(size));
        if (m_buffer.size() >= capacity)
            flush();
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    bool ok() const { return m_ok; }

    bool flush()
    {
        if (m_ok && !m_buffer.isEmpty())
            m_ok = m_device.write(m_buffer) == m_buffer.size();
        m_buffer.clear();
        return m_ok;
    }

private:
    static constexpr qsizetype capacity = 1 << 20;
    QIODevice &m_device;
    QByteArray m_buffer;
    bool m_ok = true;
};

// Whether the writer stops at the i-th colour: it looks at stop every million.
bool stopsAt(size_t i, const StopFlag &stop)
{
    return i % (size_t(1) << 20) == 0 && stop;
}

// Sorts (colour, number) entries by colour, a byte of it at a time from the lowest.
// False when stopped.
bool sortByColour(std::vector<quint64> &entries, const StopFlag &stop)
{
    std::vector<quint64> sorted(entries.size());
    for (int shift = 32; shift < 64; shift += 8) {
        size_t starts[256] = {};
        for (const quint64 entry : entries)
            ++starts[(entry >> shift) & 255];
        size_t next = 0;
        for (size_t &start : starts)
            next += std::exchange(start, next);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (stopsAt(i, stop))
                return false;
            sorted[starts[(entries[i] >> shift) & 255]++] = entries[i];
        }
        entries.swap(sorted);
    }
    return true;
}

char *decimal(char *out, int value)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// RGB32 and ARGB32, premultiplied or not, as they are; anything else as RGB32.
QImage asWritten(const QImage &source)
{
    const QImage::Format format = source.format();
    const bool asItIs = format == QImage::Format_RGB32 || format == QImage::Format_ARGB32
                        || format == QImage::Format_ARGB32_Premultiplied;
    return asItIs ? source : source.convertToFormat(QImage::Format_RGB32);
}

// Numbers the image's colours in order of first appearance. False when stopped or
// memory runs out.
bool numberColours(const QImage &image, ColourNumbers &numbers, const StopFlag &stop)
{
    const int w = image.width(), h = image.height();
    for (int y = 0; y < h && numbers.ok(); ++y) {
        if (stop)
            return false;
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        QRgb last = ~line[0];
        for (int x = 0; x < w && numbers.ok(); ++x) {
            if (line[x] != last) {
                last = line[x];
                numbers.number(last);
            }
        }
    }
    return numbers.ok();
}

// Characters a symbol takes for ncolors colours; nullopt beyond 64^4.
std::optional<int> charactersPerPixel(quint32 ncolors)
{
    int cpp = 1;
    for (quint64 k = 64; ncolors > k; k *= 64)
        if (++cpp > 4)
            return std::nullopt;
    return cpp;
}

// The symbols of all colour numbers, cpp characters each, one after another. Nullopt
// when stopped.
std::optional<std::vector<char>> symbolsFor(quint32 ncolors, int cpp, const StopFlag &stop)
{
    std::vector<char> symbols(size_t(ncolors) * size_t(cpp));
    for (quint32 i = 0; i < ncolors; ++i) {
        if (stopsAt(i, stop))
            return std::nullopt;
        symbolFor(i, cpp, &symbols[size_t(i) * size_t(cpp)]);
    }
    return symbols;
}

// The opening and the values line: width, height, colour count, characters per pixel.
void writeValues(Output &output, int w, int h, quint32 ncolors, int cpp)
{
    char line[64];
    constexpr std::string_view opening = "/* XPM */\nstatic char *dummy[]={\n\"";
    char *p = std::copy(opening.begin(), opening.end(), line);
    p = decimal(p, w);
    *p++ = ' ';
    p = decimal(p, h);
    *p++ = ' ';
    p = decimal(p, int(ncolors));
    *p++ = ' ';
    p = decimal(p, cpp);
    *p++ = '"';
    output.append(line, size_t(p - line));
}

// One colour line: the symbol, then "c" and the colour as #rrggbb, or None when it is
// fully transparent in an image with alpha.
void writeColour(Output &output, const char *symbol, int cpp, QRgb colour, bool withAlpha)
{
    static const char hex[] = "0123456789abcdef";
    char line[64];
    char *p = std::copy_n(",\n\"", 3, line);
    p = std::copy_n(symbol, cpp, p);
    if (withAlpha && qAlpha(colour) == 0) {
        p = std::copy_n(" c None\"", 8, p);
    } else {
        p = std::copy_n(" c #", 4, p);
        for (int shift = 20; shift >= 0; shift -= 4)
            *p++ = hex[(colour >> shift) & 15];
        *p++ = '"';
    }
    output.append(line, size_t(p - line));
}

// The colour lines, sorted by colour. False when stopped.
bool writeColours(Output &output, const ColourNumbers &numbers, const std::vector<char> &symbols, int cpp,
                  bool withAlpha, const StopFlag &stop)
{
    std::vector<quint64> colours = numbers.entries();
    if (!sortByColour(colours, stop))
        return false;
    for (size_t i = 0; i < colours.size(); ++i) {
        if (stopsAt(i, stop))
            return false;
        const quint64 entry = colours[i];
        writeColour(output, &symbols[size_t(quint32(entry)) * size_t(cpp)], cpp, QRgb(entry >> 32), withAlpha);
    }
    return true;
}

// One row of pixels as a C string of symbols at out; returns its end.
inline char *rowText(const QRgb *pixels, int w, const ColourNumbers &numbers, const char *symbols, int cpp,
                     char *out)
{
    char *r = std::copy_n(",\n\"", 3, out);
    QRgb last = ~pixels[0];
    const char *symbol = nullptr;
    for (int x = 0; x < w; ++x) {
        if (pixels[x] != last) {
            last = pixels[x];
            symbol = &symbols[size_t(numbers.find(last)) * size_t(cpp)];
        }
        r = std::copy_n(symbol, cpp, r);
    }
    *r++ = '"';
    return r;
}

// The pixel rows. False when stopped or the device took fewer bytes than written.
bool writeRows(Output &output, const QImage &image, const ColourNumbers &numbers, const std::vector<char> &symbols,
               int cpp, const StopFlag &stop)
{
    const int w = image.width(), h = image.height();
    std::vector<char> row(size_t(w) * size_t(cpp) + 5);
    for (int y = 0; y < h; ++y) {
        if (stop || !output.ok())
            return false;
        const QRgb *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        const char *end = rowText(pixels, w, numbers, symbols.data(), cpp, row.data());
        output.append(row.data(), size_t(end - row.data()));
    }
    return true;
}

} // namespace

bool writeXpm(const QImage &source, QIODevice &out, const StopFlag &stop)
{
    const QImage image = asWritten(source);
    if (image.isNull())
        return false;
    ColourNumbers numbers;
    if (!numberColours(image, numbers, stop))
        return false;
    const quint32 ncolors = numbers.count();
    const std::optional<int> cpp = charactersPerPixel(ncolors);
    if (!cpp)
        return false;
    const std::optional<std::vector<char>> symbols = symbolsFor(ncolors, *cpp, stop);
    if (!symbols)
        return false;

    Output output(out);
    writeValues(output, image.width(), image.height(), ncolors, *cpp);
    const bool withAlpha = image.format() != QImage::Format_RGB32;
    if (!writeColours(output, numbers, *symbols, *cpp, withAlpha, stop)
        || !writeRows(output, image, numbers, *symbols, *cpp, stop))
        return false;
    output.append("};\n");
    return output.flush();
}
