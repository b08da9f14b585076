#include "codecs/xpm.h"
#include "codecs/codecs.h"

#include "memory/largememory.h"

#include <QIODevice>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Both hash tables mix their keys with a seed taken from where the table lies and from
// the clock, so that no file or picture can be made whose keys all land together and
// make reading or writing take quadratic time.
quint64 seedFor(const void *table)
{
    return quint64(reinterpret_cast<quintptr>(table)) * 0x9E3779B97F4A7C15ull
           ^ quint64(std::chrono::steady_clock::now().time_since_epoch().count());
}

quint64 mix(quint64 x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}

// ---------------------------------------------------------------------------------
// Reading

struct NamedColour
{
    const char *name;
    quint32 rgb;
};

constexpr NamedColour x11Colours[] = {
#include "x11colours.inc"
};

// Characters between double quotes, one C string of the file at a time. As in Qt's
// reader, everything outside quotes (declarations, commas, comments) is passed over
// and there are no escapes.
class Strings
{
public:
    explicit Strings(std::string_view text) : m_text(text) {}

    bool next(std::string_view &string)
    {
        const size_t open = m_text.find('"', m_at);
        if (open == std::string_view::npos)
            return false;
        const size_t close = m_text.find('"', open + 1);
        if (close == std::string_view::npos)
            return false;
        string = m_text.substr(open + 1, close - open - 1);
        m_at = close + 1;
        return true;
    }

    size_t left() const { return m_text.size() - m_at; }

private:
    std::string_view m_text;
    size_t m_at = 0;
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// One "%d" of C's scanf: leading white space, a sign, digits. What does not fit a long
// saturates and is then cut to an int, as glibc's scanf stores it, so that odd values
// lines mean the same as for Qt's reader.
bool scanInt(std::string_view &s, int &value)
{
    size_t i = 0;
    while (i < s.size() && isSpace(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const size_t digits = i;
    quint64 magnitude = 0;
    const quint64 ceiling = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                     : quint64(std::numeric_limits<qint64>::max());
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        magnitude = std::min(ceiling, magnitude * 10 + quint64(s[i] - '0'));
    if (i == digits)
        return false;
    const quint64 bits = negative ? 0 - magnitude : magnitude;
    value = int(quint32(bits));
    s.remove_prefix(i);
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = asciiLower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// n hex digits as a number; -1 if one is not a hex digit.
int hexNumber(std::string_view digits)
{
    int value = 0;
    for (char c : digits) {
        const int d = hexDigit(c);
        if (d < 0)
            return -1;
        value = value * 16 + d;
    }
    return value;
}

// 16 bits a channel to 8, rounded the way QColor does.
int to8Bits(int v16)
{
    return (v16 + 128 - ((v16 + 128) >> 8)) >> 8;
}

// "#" and 3, 6, 9 or 12 hex digits, 0xRRGGBB; other lengths have had their trailing
// alpha cut off already. Anything that does not parse is black, as in Qt's reader.
quint32 hexColour(std::string_view digits)
{
    const size_t n = digits.size() / 3;
    if (digits.size() % 3 != 0 || n < 1 || n > 4)
        return 0;
    int channels[3];
    for (int k = 0; k < 3; ++k) {
        const int v = hexNumber(digits.substr(k * n, n));
        if (v < 0)
            return 0;
        switch (n) {
        case 1: channels[k] = v * 0x11; break;
        case 2: channels[k] = v; break;
        case 3: channels[k] = to8Bits((v << 4) | (v >> 8)); break;
        default: channels[k] = to8Bits(v); break;
        }
    }
    return quint32(channels[0] << 16 | channels[1] << 8 | channels[2]);
}

quint32 namedColour(std::string_view name)
{
    const auto *end = std::end(x11Colours);
    const auto *found = std::lower_bound(std::begin(x11Colours), end, name,
                                         [](const NamedColour &c, std::string_view n) { return c.name < n; });
    return found != end && found->name == name ? found->rgb : 0;
}

struct ColourSpec
{
    bool valid = false;
    bool none = false;
    QRgb argb = 0;
};

// The words of a colour line, split at white space.
class Words
{
public:
    explicit Words(std::string_view text) : m_text(text) {}

    bool next(std::string_view &word)
    {
        while (m_at < m_text.size() && isSpace(m_text[m_at]))
            ++m_at;
        const size_t start = m_at;
        while (m_at < m_text.size() && !isSpace(m_text[m_at]))
            ++m_at;
        word = m_text.substr(start, m_at - start);
        return !word.empty();
    }

    std::string_view rest() const { return m_text.substr(m_at); }

private:
    std::string_view m_text;
    size_t m_at = 0;
};

// Keys are matched in lower case.
bool equalsLower(std::string_view word, std::string_view key)
{
    return word.size() == key.size()
           && std::equal(word.begin(), word.end(), key.begin(), [](char w, char k) { return asciiLower(w) == k; });
}

bool isKey(std::string_view word)
{
    return equalsLower(word, "c") || equalsLower(word, "g") || equalsLower(word, "g4") || equalsLower(word, "m")
           || equalsLower(word, "s");
}

// The words after the first "c" key of a colour line, else after the first "g", "g4"
// or "m"; nullopt when it has none of them.
std::optional<std::string_view> afterColourKey(std::string_view rest)
{
    for (std::string_view key : {"c", "g", "g4", "m"}) {
        Words words(rest);
        std::string_view word;
        while (words.next(word))
            if (equalsLower(word, key))
                return words.rest();
    }
    return std::nullopt;
}

// The words up to the next key ("s" only ends a value), joined without spaces, in
// lower case.
std::string colourValue(std::string_view afterKey)
{
    std::string value;
    Words words(afterKey);
    std::string_view word;
    while (words.next(word) && !isKey(word))
        for (char c : word)
            value += asciiLower(c);
    return value;
}

// "none", "#" and hex digits, or an X11 colour name.
ColourSpec colourOf(std::string_view value)
{
    ColourSpec spec;
    spec.valid = true;
    if (value == "none") {
        spec.none = true;
        return spec;
    }
    if (value[0] == '#') {
        std::string_view digits = value.substr(1);
        // Trailing alpha, as some writers add it: 4 digits of 1, 8 of 2, 16 of 4.
        if (digits.size() % 3 != 0)
            digits = digits.substr(0, digits.size() / 4 * 3);
        spec.argb = 0xff000000u | hexColour(digits);
    } else {
        spec.argb = 0xff000000u | namedColour(value);
    }
    return spec;
}

// The colour of one colour line after its symbol.
ColourSpec parseColour(std::string_view rest)
{
    const std::optional<std::string_view> afterKey = afterColourKey(rest);
    if (!afterKey)
        return {};
    const std::string value = colourValue(*afterKey);
    if (value.empty())
        return {};
    return colourOf(value);
}

// Symbols of one or two characters index a table directly.
class DirectIndex
{
public:
    DirectIndex(int cpp, size_t) : m_cpp(cpp), m_table(cpp == 1 ? 256 : 65536, -1) {}

    bool ready() const { return true; }
    void prefetch(const char *, const char *) const {} // the table is small
    void set(const char *symbol, int value) { m_table[slot(symbol)] = value; }
    int find(const char *symbol) const { return m_table[slot(symbol)]; }
    int find(const char *symbol, const char *) const { return find(symbol); }

private:
    size_t slot(const char *symbol) const
    {
        return m_cpp == 1 ? uchar(symbol[0]) : size_t(uchar(symbol[0])) | size_t(uchar(symbol[1])) << 8;
    }

    int m_cpp;
    std::vector<int> m_table;
};

// Symbols of 9 to 15 characters, in two words.
struct LongSymbol
{
    quint64 low = 0, high = 0;
    bool operator==(const LongSymbol &) const = default;
};

// Longer symbols are hashed: open addressing with linear probing, sized once from the
// colour count, which the caller has bounded by the pixel count. Its memory is taken
// zeroed from the system, and so only where entries land: a count a file claims costs
// no more than the colours it holds. Key is a quint32 for
// up to 4 characters (a million colours then take 16 MiB), a quint64 for up to 8, else
// a LongSymbol.
template<typename Key>
class HashIndex
{
public:
    HashIndex(int cpp, size_t colours) : m_cpp(cpp), m_seed(seedFor(this))
    {
        size_t size = 16;
        while (size < colours * 2)
            size *= 2;
        m_mask = size - 1;
        m_entries = LargeArray<Entry>(static_cast<Entry *>(std::calloc(size, sizeof(Entry))));
        if (m_entries)
            adviseHugePages(m_entries.get(), size * sizeof(Entry));
        if constexpr (std::is_integral_v<Key>)
            m_lowMask = size_t(cpp) >= sizeof(Key) ? Key(~Key(0)) : Key((quint64(1) << (8 * cpp)) - 1);
    }

    bool ready() const { return bool(m_entries); }

    void set(const char *symbol, int value)
    {
        const Key key = keyOf(symbol);
        size_t at = slot(key);
        while (m_entries[at].value > 0 && !(m_entries[at].key == key))
            at = (at + 1) & m_mask;
        m_entries[at] = {key, value + 1};
    }

    // A symbol at p, of which the bytes up to end may be read past the symbol.
    int find(const char *p, const char *end) const
    {
        const Key key = keyAt(p, end);
        for (size_t at = slot(key);; at = (at + 1) & m_mask) {
            const Entry &entry = m_entries[at];
            if (entry.value == 0)
                return -1;
            if (entry.key == key)
                return entry.value - 1;
        }
    }

    // Starts bringing in the slot of a symbol looked up soon: with many colours the
    // table is far larger than the caches, and lookups one after the other would each
    // wait for memory.
    void prefetch(const char *p, const char *end) const { __builtin_prefetch(&m_entries[slot(keyAt(p, end))]); }

private:
    struct Entry
    {
        Key key;
        int value; // the caller's value plus 1; 0 for a free slot
    };

    Key keyAt(const char *p, const char *end) const
    {
        if constexpr (std::is_integral_v<Key>) {
            if (std::endian::native == std::endian::little && end - p >= qsizetype(sizeof(Key))) {
                Key key;
                std::memcpy(&key, p, sizeof(Key)); // a whole word, then only the symbol's bytes
                return key & m_lowMask;
            }
        }
        return keyOf(p);
    }

    Key keyOf(const char *symbol) const
    {
        Key key{};
        if constexpr (std::is_integral_v<Key>) {
            std::memcpy(&key, symbol, size_t(m_cpp));
        } else {
            std::memcpy(&key.low, symbol, 8);
            std::memcpy(&key.high, symbol + 8, size_t(m_cpp - 8));
        }
        return key;
    }

    size_t slot(const Key &key) const
    {
        if constexpr (std::is_integral_v<Key>)
            return size_t(mix(quint64(key) ^ m_seed)) & m_mask;
        else
            return size_t(mix((key.low ^ m_seed) + key.high * 0x9E3779B97F4A7C15ull)) & m_mask;
    }

    int m_cpp;
    quint64 m_seed;
    Key m_lowMask{};
    size_t m_mask = 0;
    LargeArray<Entry> m_entries;
};

XpmRead malformed(QSize size = {})
{
    return {XpmRead::Malformed, QImage(), size};
}

// The next colour line, its symbol at line's start, and its colour; false when the line
// is missing or holds no colour. A "None" sets transparent.
bool nextColourLine(Strings &strings, int cpp, std::string_view &line, QRgb &colour, bool &transparent)
{
    if (!strings.next(line) || line.size() < size_t(cpp))
        return false;
    const ColourSpec spec = parseColour(line.substr(size_t(cpp)));
    if (!spec.valid)
        return false;
    transparent |= spec.none;
    colour = spec.none ? 0u : spec.argb;
    return true;
}

// The colour lines: each symbol set in index to its colour's place in colours.
// transparent tells whether one is "None". False when one is missing or has no colour.
// The symbols are set once all lines are read, each slot fetched ahead: a million
// colours make a table far larger than the caches.
template<typename Index>
bool readColours(Strings &strings, int ncols, int cpp, Index &index, std::vector<QRgb> &colours, bool &transparent)
{
    std::vector<const char *> symbols;
    symbols.reserve(size_t(ncols));
    colours.reserve(size_t(ncols));
    for (int i = 0; i < ncols; ++i) {
        std::string_view line;
        QRgb colour;
        if (!nextColourLine(strings, cpp, line, colour, transparent))
            return false;
        symbols.push_back(line.data());
        colours.push_back(colour);
    }
    constexpr size_t ahead = 16;
    for (size_t i = 0; i < symbols.size(); ++i) {
        if (i + ahead < symbols.size())
            index.prefetch(symbols[i + ahead], symbols[i + ahead] + cpp);
        index.set(symbols[i], int(i)); // a symbol defined twice takes its last colour, as in Qt's reader
    }
    return true;
}

// Every symbol the rows use, each set in index to a place of its own in colours.
template<typename Index>
bool gatherSymbols(Strings rows, QSize size, int cpp, Index &index, std::vector<QRgb> &colours)
{
    for (int y = 0; y < size.height(); ++y) {
        std::string_view row;
        if (!rows.next(row) || row.size() < size_t(size.width()) * size_t(cpp))
            return false;
        for (int x = 0; x < size.width(); ++x) {
            const char *symbol = row.data() + size_t(x) * size_t(cpp);
            if (index.find(symbol, symbol + cpp) < 0) {
                index.set(symbol, int(colours.size()));
                colours.push_back(0);
            }
        }
    }
    return true;
}

// More colour lines than pixels: the symbols the rows use are gathered first and only
// their lines kept, so that a count no picture can use takes no memory. Refuses what
// readColours refuses: every line must still hold a colour.
template<typename Index>
bool readUsedColours(Strings &strings, QSize size, int ncols, int cpp, Index &index, std::vector<QRgb> &colours,
                     bool &transparent)
{
    Strings rows = strings;
    std::string_view line;
    for (int i = 0; i < ncols; ++i)
        if (!rows.next(line))
            return false;
    if (!gatherSymbols(rows, size, cpp, index, colours))
        return false;
    std::vector<bool> defined(colours.size(), false);
    for (int i = 0; i < ncols; ++i) {
        QRgb colour;
        if (!nextColourLine(strings, cpp, line, colour, transparent))
            return false;
        const int found = index.find(line.data(), line.data() + line.size());
        if (found >= 0) { // a symbol defined twice takes its last colour, as in Qt's reader
            colours[size_t(found)] = colour;
            defined[size_t(found)] = true;
        }
    }
    return std::find(defined.begin(), defined.end(), false) == defined.end();
}

// One row's w symbols at p to pixels; end is the end of the file's text. False when a
// symbol has no colour.
inline bool readRow(const DirectIndex &index, const QRgb *colours, const char *p, const char *, int w, int cpp,
                    QRgb *out, std::vector<int> &)
{
    for (int x = 0; x < w; ++x, p += cpp) {
        const int found = index.find(p);
        if (found < 0)
            return false;
        out[x] = colours[size_t(found)];
    }
    return true;
}

// With a hash table, the row's symbols are looked up first, each slot and then each
// colour fetched ahead of use: with many colours neither the table nor the colours fit
// the caches. found holds the row's colour numbers meanwhile.
template<typename Index>
inline bool readRow(const Index &index, const QRgb *colours, const char *p, const char *end, int w, int cpp,
                    QRgb *out, std::vector<int> &found)
{
    constexpr int ahead = 16; // symbols
    for (int x = 0; x < w; ++x, p += cpp) {
        if (x + ahead < w)
            index.prefetch(p + ahead * cpp, end);
        found[size_t(x)] = index.find(p, end);
        if (found[size_t(x)] < 0)
            return false;
        __builtin_prefetch(&colours[size_t(found[size_t(x)])]);
    }
    for (int x = 0; x < w; ++x)
        out[x] = colours[size_t(found[size_t(x)])];
    return true;
}

// The colour lines and rows after the values line, symbols looked up in an Index.
template<typename Index>
XpmRead readBody(Strings &strings, std::string_view text, QSize size, int ncols, int cpp)
{
    const int w = size.width(), h = size.height();
    const bool fewerColours = ncols <= qint64(w) * h;
    Index index(cpp, fewerColours ? size_t(ncols) : size_t(w) * size_t(h));
    std::vector<QRgb> colours;
    bool transparent = false;
    if (!index.ready()
        || !(fewerColours ? readColours(strings, ncols, cpp, index, colours, transparent)
                          : readUsedColours(strings, size, ncols, cpp, index, colours, transparent)))
        return malformed(size);

    QImage image(size, transparent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return malformed(size);
    adviseHugePages(image.bits(), size_t(image.sizeInBytes()));

    const char *const end = text.data() + text.size();
    std::vector<int> found(std::is_same_v<Index, DirectIndex> ? 0 : size_t(w));
    for (int y = 0; y < h; ++y) {
        std::string_view row;
        // Qt's reader fills a short row with its first colour and takes unknown
        // symbols for it too; a row like that is damage, so it is refused here.
        if (!strings.next(row) || row.size() < size_t(w) * size_t(cpp)
            || !readRow(index, colours.data(), row.data(), end, w, cpp, reinterpret_cast<QRgb *>(image.scanLine(y)), found))
            return malformed(size);
    }
    return {XpmRead::Read, image, size};
}

} // namespace

namespace {

struct XpmHeader
{
    QSize size;
    int ncols = 0;
    int cpp = 0;
};

// The values line: width, height, colour count and characters per pixel.
std::optional<XpmHeader> readHeader(Strings &strings, std::string_view text)
{
    // Qt's reader recognises the file by these first characters only.
    if (!text.starts_with("/* XPM"))
        return std::nullopt;
    std::string_view values;
    if (!strings.next(values))
        return std::nullopt;
    // Only up to a NUL, as C's scanf sees it. A hotspot and "XPMEXT" may follow.
    values = values.substr(0, values.find('\0'));
    int w = 0, h = 0, ncols = 0, cpp = 0;
    if (!scanInt(values, w) || !scanInt(values, h) || !scanInt(values, ncols) || !scanInt(values, cpp))
        return std::nullopt;
    if (w <= 0 || w > 32767 || h <= 0 || h > 32767 || ncols <= 0 || ncols > 64 * 64 * 64 * 64 || cpp <= 0
        || cpp > 15)
        return std::nullopt;
    return XpmHeader{QSize(w, h), ncols, cpp};
}

} // namespace

QSize xpmDeclaredSize(QByteArrayView bytes)
{
    const std::string_view text(bytes.data(), size_t(bytes.size()));
    Strings strings(text);
    const std::optional<XpmHeader> header = readHeader(strings, text);
    return header ? header->size : QSize();
}

XpmRead readXpm(QByteArrayView bytes, qint64 pixelLimit)
{
    const std::string_view text(bytes.data(), size_t(bytes.size()));
    Strings strings(text);
    const std::optional<XpmHeader> header = readHeader(strings, text);
    if (!header)
        return malformed();
    const int w = header->size.width(), h = header->size.height(), ncols = header->ncols, cpp = header->cpp;
    const QSize size(w, h);
    if (limitedBytes(size) > pixelLimit)
        return {XpmRead::TooLarge, QImage(), size};

    // Every colour line takes at least its quotes, its symbol and "c x"; every row its
    // quotes and w symbols. A file too short for them is refused before allocating.
    const quint64 needed = quint64(ncols) * quint64(cpp + 5) + quint64(h) * (quint64(w) * quint64(cpp) + 2);
    if (needed > strings.left())
        return malformed(size);

    if (cpp <= 2)
        return readBody<DirectIndex>(strings, text, size, ncols, cpp);
    if (cpp <= 4)
        return readBody<HashIndex<quint32>>(strings, text, size, ncols, cpp);
    if (cpp <= 8)
        return readBody<HashIndex<quint64>>(strings, text, size, ncols, cpp);
    return readBody<HashIndex<LongSymbol>>(strings, text, size, ncols, cpp);
}

// ---------------------------------------------------------------------------------
// Writing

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
