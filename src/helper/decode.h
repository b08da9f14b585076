#pragma once
#include "keptfile.h"

#include "formats/formats.h"

// Decodes file and answers the editor; with the pixels, waits until the editor has
// copied them. The file's bytes are let go once decoded.
void decodeAndAnswer(const PictureFormat &format, KeptFile file, qint64 pixelLimit);
