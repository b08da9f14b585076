#pragma once
#include "formats/formats.h"

// Qt loads a format's plugin on first use: done on no data, before the filter is in.
void loadPlugin(const PictureFormat &format);

// A helper started ahead loads every format's plugin while the user chooses the
// file, and then needs no path any more; one whose order is already there loads just
// the one it needs. True when they are all loaded.
bool loadPluginsUnlessOrdered();
