#pragma once
#include "codecs/codecs.h"

#include <QImage>

// Decodes bytes in this process as the given format only, with the editor's header
// checks first: what the helper would hand back. No bytes give a null image.
// Throws Failure with the format's message.
QImage decodeImage(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit = defaultPixelLimit);
