/*
 * Validates a PNM header and returns its picture size. The numbers are read in file order through
 * one shared position, which each leaves just behind its last digit; for subtypes 4 to 6 the pixel
 * data is then measured from there. Bad input throws, so a size comes back only once the checks
 * have passed.
 */
#include "headerchecks/formatchecks.h"

namespace {

// PNM: "P", a subtype digit, then width, height and (but for bitmaps) the maximum value.
class PnmHeader
{
public:
    explicit PnmHeader(const BoundedBytes &bytes) : m_bytes(bytes) {}

    void check()
    {
        if (m_bytes.at(0) != 'P')
            throw Failure(QStringLiteral("Not a valid PNM image."));
        const char subtype = m_bytes.at(1);
        if (subtype < '1' || subtype > '6')
            throw Failure(QStringLiteral("Unknown PNM subtype : %1")
                              .arg(m_bytes.has(1, 1) ? QString(QLatin1Char(subtype)) : QString()));
        m_position = 2;
        // Initialised left to right, so width takes the first number in the file.
        const quint64 width = number(), height = number();
        const bool bitmap = subtype == '1' || subtype == '4';
        const quint64 maxValue = bitmap ? 1 : number();
        if (width == 0 || height == 0 || maxValue == 0 || maxValue > 65535)
            invalid();
        m_size = clampedSize(width, height);
        if (subtype >= '4')
            checkRawData(subtype, width, height, maxValue);
    }

    QSize size() const { return m_size; }

private:
    [[noreturn]] static void invalid() { throw Failure(QStringLiteral("Invalid PNM header data")); }

    void skipSpaceAndComments()
    {
        for (;;) {
            m_bytes.passing(m_position);
            // The cast wraps bytes below tab to large values, so one comparison covers the range:
            // 0 becomes 247, above 4, and ends the run.
            m_position = m_bytes.findIf(m_position, [](const uchar *at) {
                return *at != ' ' && quint8(*at - '\t') > '\r' - '\t'; // not one of " \t\n\v\f\r"
            });
            if (m_bytes.at(m_position) != '#')
                return;
            m_position = m_bytes.find('\n', m_position + 1); // a comment runs to the end of its line
        }
    }

    quint64 number()
    {
        skipSpaceAndComments();
        quint64 value = 0;
        // Taken before the zeros are skipped, so a lone "0" still counts as a number.
        const quint64 start = m_position;
        m_position = m_bytes.skip('0', m_position); // leading zeros add nothing to the value
        for (char c = m_bytes.at(m_position); c >= '0' && c <= '9'; c = m_bytes.at(++m_position)) {
            value = value * 10 + quint64(c - '0');
            // Tested after each digit, so value stays far too small to wrap 64 bits.
            if (value > 0x7fffffff)
                invalid();
        }
        if (m_position == start)
            invalid();
        return value;
    }

    // Raw pixels follow one whitespace byte; all the rows must be there.
    void checkRawData(char subtype, quint64 width, quint64 height, quint64 maxValue)
    {
        const quint64 sampleBytes = maxValue > 255 ? 2 : 1;
        // Bitmap rows fill whole bytes: width 10 takes 2. For subtype 6, width 10 with maximum
        // 65535 takes 10 * 3 * 2 = 60.
        const quint64 rowBytes = subtype == '4' ? (width + 7) / 8
                                 : subtype == '5' ? width * sampleBytes
                                                  : width * 3 * sampleBytes;
        if (!m_bytes.fits(m_position + 1, rowBytes, height))
            invalid();
    }

    const BoundedBytes &m_bytes;
    quint64 m_position = 0;
    QSize m_size;
};

} // namespace

QSize checkPnm(const BoundedBytes &bytes)
{
    PnmHeader header(bytes);
    header.check();
    return header.size();
}
