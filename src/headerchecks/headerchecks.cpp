#include "headerchecks/headerchecks.h"

#include "formats/bmpfacts.h"
#include "formats/boundedbytes.h"
#include "headerchecks/formatchecks.h"

namespace {

// The size in the header of the formats whose checks do not read it themselves.
QSize sizeInHeader(ImageKind kind, const BoundedBytes &bytes)
{
    switch (kind) {
    case ImageKind::Bitmap:
        return bmpSize(bytes, bmp::fileHeaderBytes);
    case ImageKind::Icon:
    case ImageKind::Cursor:
        return iconSize(bytes);
    case ImageKind::Icns:
        return icnsSize(bytes);
    case ImageKind::Png:
        return pngSize(bytes, 0);
    case ImageKind::Jpeg:
        return jpegSize(bytes);
    case ImageKind::Gif:
        return walkGif(bytes, nullptr);
    default:
        return {};
    }
}

// The checks by format; the size as headerSize gives it.
QSize checkedSize(const PictureFormat &format, const QByteArray &data, qint64 pixelLimit, const StopFlag &stop)
{
    const BoundedBytes bytes(data, stop);
    switch (format.kind) {
    case ImageKind::Bitmap:
        checkBmp(format, bytes);
        break;
    case ImageKind::Pnm:
        return checkPnm(bytes);
    case ImageKind::Icon:
    case ImageKind::Cursor:
        checkIcon(format, bytes);
        break;
    case ImageKind::Icns:
        checkIcns(format, bytes);
        break;
    case ImageKind::Tiff:
        return checkTiff(format, bytes, pixelLimit);
    case ImageKind::Png:
        checkPng(format, bytes);
        break;
    case ImageKind::Jpeg:
        checkJpeg(format, bytes);
        break;
    case ImageKind::Gif:
        return walkGif(bytes, &format);
    default:
        break;
    }
    return sizeInHeader(format.kind, bytes);
}

// Whether the header's size is the size of the image Qt decodes. GIF's is the largest
// frame's reach, which Qt clips to the screen; the icon formats' is the largest of
// several images: for those the helper goes by what Qt's reader declares.
bool sizeIsThePicture(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Bitmap:
    case ImageKind::Pnm:
    case ImageKind::Tiff:
    case ImageKind::Png:
    case ImageKind::Jpeg:
        return true;
    default:
        return false;
    }
}

} // namespace

QSize checkHeader(const PictureFormat &format, const QByteArray &data, qint64 pixelLimit, const StopFlag &stop)
{
    const QSize size = checkedSize(format, data, pixelLimit, stop);
    // Refused before any helper decodes it: a picture the editor could not draw on.
    if (sizeIsThePicture(format.kind) && size.isValid() && limitedBytes(size) > pixelLimit)
        throw tooLargeFailure(size);
    return size;
}

// PNM and TIFF sizes come out of the parse that checks them; what the checks refuse
// has no size.
QSize headerSize(const PictureFormat &format, const QByteArray &data)
{
    if (format.kind != ImageKind::Pnm && format.kind != ImageKind::Tiff)
        return sizeInHeader(format.kind, BoundedBytes(data));
    try {
        return checkedSize(format, data, defaultPixelLimit, neverStopped);
    } catch (const Failure &) {
        return {};
    }
}