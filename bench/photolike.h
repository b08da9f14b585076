/*
 * Fills an image with a different gradient in each colour channel and adds one shared noise value
 * per pixel, seeded with a constant so that a given size gives the same pixels on every run.
 */
#pragma once
#include <QImage>
#include <algorithm>

// Smooth gradients with noise: compresses like a photograph, not like a drawing.
inline QImage photoLike(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    quint32 noise = 12345;
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top four bits, 0 to 15, become -8 to 7.
            const int n = int(noise >> 28) - 8;
            line[x] = qRgb(std::clamp(x * 255 / size.width() + n, 0, 255), std::clamp(y * 255 / size.height() + n, 0, 255),
                           std::clamp(128 + ((x + y) % 512 - 256) / 4 + n, 0, 255));
        }
    }
    return image;
}
