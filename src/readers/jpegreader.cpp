#include "readers/jpegreader.h"

#include "readers/pixelrows.h"

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// libjpeg stops at an error by calling error_exit, which must not return: it jumps back
// to the read. Warnings (corrupt data it can go on from) it goes on from, as in Qt.
struct ErrorJump
{
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void jumpBack(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorJump *>(info->err)->back, 1);
}

void sayNothing(j_common_ptr) {}

// Qt reads text from comments, a colour space from ICC profiles and XMP's text from
// APP1; of the APP1 blocks, only Exif (whose orientation it keeps aside) leaves the
// image as ours.
constexpr int appExif = JPEG_APP0 + 1, appProfile = JPEG_APP0 + 2;
constexpr char exifName[] = "Exif\0";

bool onlyMarkersQtIgnores(const jpeg_decompress_struct &info)
{
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        const bool exif = marker->marker == appExif && marker->data_length == sizeof exifName
                          && std::memcmp(marker->data, exifName, sizeof exifName) == 0;
        if (!exif)
            return false;
    }
    return true;
}

// The layout Qt decodes these to, and the colour space libjpeg then writes it in.
bool chooseLayout(jpeg_decompress_struct &info, QImage::Format *format)
{
    if (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE) {
        info.out_color_space = JCS_GRAYSCALE;
        *format = QImage::Format_Grayscale8;
        return true;
    }
    if (info.num_components == 3 && (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB)) {
        info.out_color_space = JCS_EXT_BGRX; // RGB32's bytes, the fourth set to 0xff
        *format = QImage::Format_RGB32;
        return true;
    }
    return false;
}

void setResolution(const jpeg_decompress_struct &info, QImage *image)
{
    if (info.density_unit == 1) { // dots per inch
        image->setDotsPerMeterX(int(100. * info.X_density / 2.54));
        image->setDotsPerMeterY(int(100. * info.Y_density / 2.54));
    } else if (info.density_unit == 2) { // dots per centimetre
        image->setDotsPerMeterX(int(100. * info.X_density));
        image->setDotsPerMeterY(int(100. * info.Y_density));
    }
}

// Scanlines straight into the image's rows, a few at a time as libjpeg gives them.
void readRows(jpeg_decompress_struct &info, QImage *image, RowsTeller &teller)
{
    JSAMPROW rows[16];
    const int height = image->height();
    while (int(info.output_scanline) < height) {
        const int first = int(info.output_scanline);
        const int count = std::min<int>(16, height - first);
        for (int i = 0; i < count; ++i)
            rows[i] = image->scanLine(first + i);
        if (jpeg_read_scanlines(&info, rows, JDIMENSION(count)) == 0)
            break; // suspended: never, with all of the file in memory
        teller.done(int(info.output_scanline));
    }
}

// Everything that lives across the jump is set up before it: nothing between setjmp
// and longjmp owns anything.
bool decode(jpeg_decompress_struct &info, ErrorJump &error, const QByteArray &bytes, qint64 pixelLimit,
            QImage *image, const RowsDone &rowsDone)
{
    if (setjmp(error.back))
        return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.constData()), (unsigned long)bytes.size());
    // Only a block's first bytes are kept, enough to know it (0 would keep none).
    jpeg_save_markers(&info, JPEG_COM, 1);
    jpeg_save_markers(&info, appExif, sizeof exifName);
    jpeg_save_markers(&info, appProfile, 1);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !onlyMarkersQtIgnores(info))
        return false;
    QImage::Format format;
    if (!chooseLayout(info, &format))
        return false;
    jpeg_calc_output_dimensions(&info);
    const QSize size(int(info.output_width), int(info.output_height));
    if (!prepareImage(image, size, format, pixelLimit))
        return false;
    jpeg_start_decompress(&info);
    RowsTeller teller(rowsDone, image->bytesPerLine(), size.height());
    readRows(info, image, teller);
    if (int(info.output_scanline) != size.height())
        return false;
    jpeg_finish_decompress(&info);
    setResolution(info, image);
    return true;
}

} // namespace

bool readCleanJpeg(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone)
{
    jpeg_decompress_struct info{};
    ErrorJump error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jumpBack;
    error.manager.output_message = sayNothing;
    const bool read = decode(info, error, bytes, pixelLimit, image, rowsDone);
    jpeg_destroy_decompress(&info);
    return read;
}
