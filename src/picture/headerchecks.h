#pragma once
#include "formats.h"

#include <QByteArray>

// Checks Qt's readers leave to chance: distinct messages for PNM, ICO/CUR and ICNS
// headers, and rejection of files whose data is shorter than their headers claim
// (which some readers would fill with leftover memory or try to allocate).
// Throws Failure; returns normally when the reader may see the bytes.
void checkHeader(const PictureFormat &format, const QByteArray &bytes);
