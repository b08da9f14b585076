#include "headerchecks/formatchecks.h"

namespace {

// JPEG: libjpeg walks every block of the image once per scan, so thousands of empty
// scans keep it busy for minutes. Progressive files from common encoders have about
// ten scans; even one scan per coefficient band and component stays far below this.
constexpr int maxJpegScans = 100;

// Where the next marker starts from offset on: an 0xFF followed by a code other than
// fill (0xFF), a stuffed zero, TEM (0x01) or a restart; size() when none does. Fill
// and entropy-coded data between markers are skipped in blocks.
quint64 nextJpegMarker(const BoundedBytes &bytes, quint64 offset)
{
    return bytes.findIf<2>(offset, [](const uchar *at) {
        const uchar code = at[1];
        return (at[0] == 0xFF) & (code != 0xFF) & (code > 0x01) & ((code & 0xF8) != 0xD0);
    });
}

} // namespace

void checkJpeg(const PictureFormat &format, const BoundedBytes &bytes)
{
    int scans = 0;
    for (quint64 at = nextJpegMarker(bytes, 2); bytes.has(at, 2); at = nextJpegMarker(bytes, at)) {
        bytes.passing(at);
        const quint8 marker = quint8(bytes.at(at + 1));
        if (marker == 0xD9) // end of image
            break;
        const auto length = bytes.big<quint16>(at + 2);
        if (!length)
            break;
        if (marker == 0xDA && ++scans > maxJpegScans)
            reject(format);
        at += 2 + *length;
    }
}

// The size in the first frame header (SOF0 to SOF15, but DHT, JPG and DAC).
QSize jpegSize(const BoundedBytes &bytes)
{
    for (quint64 at = 2; bytes.has(at, 4) && quint8(bytes.at(at)) == 0xFF;) {
        bytes.passing(at);
        const quint8 marker = quint8(bytes.at(at + 1));
        if (marker == 0xFF) {
            at = bytes.skip('\xFF', at + 1) - 1; // to the last fill byte
            continue;
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return clampedSize(bytes.big<quint16>(at + 7).value_or(0), bytes.big<quint16>(at + 5).value_or(0));
        if (marker == 0xDA || marker == 0xD9)
            break;
        at += 2 + bytes.big<quint16>(at + 2).value_or(0);
    }
    return {};
}
