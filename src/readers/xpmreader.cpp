#include "readers/xpmreader.h"

#include "formats/hashseed.h"
#include "formats/pixellimit.h"

#include "memory/largememory.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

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
std::optional<XpmHeader> readValuesLine(Strings &strings, std::string_view text)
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
    const std::optional<XpmHeader> header = readValuesLine(strings, text);
    return header ? header->size : QSize();
}

XpmRead readXpm(QByteArrayView bytes, qint64 pixelLimit)
{
    const std::string_view text(bytes.data(), size_t(bytes.size()));
    Strings strings(text);
    const std::optional<XpmHeader> header = readValuesLine(strings, text);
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

