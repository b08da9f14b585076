/*
 * Probes an empty buffer under a format's name, so that Qt loads the plugin.
 */
#include "plugins.h"

#include "protocol/decoderprotocol.h"

#include <QBuffer>
#include <QImageReader>
#include <poll.h>

void loadPlugin(const PictureFormat &format)
{
    QBuffer nothing;
    nothing.open(QIODevice::ReadOnly);
    QImageReader reader(&nothing, format.qtFormat);
    reader.setAutoDetectImageFormat(false);
    reader.canRead();
}

bool loadPluginsUnlessOrdered()
{
    pollfd control{DecoderProtocol::controlFd, POLLIN, 0};
    // Returns at once; a closed socket also gives 1, and receiveOrder then finds no order.
    if (poll(&control, 1, 0) == 1)
        return false;
    for (const PictureFormat &format : pictureFormats())
        loadPlugin(format);
    return true;
}
