// The confined decoding helper: decodes one picture file for the editor and exits.
// See protocol/decoderprotocol.h for what it is given and what it answers.
#include "confinement.h"
#include "decode.h"
#include "editorwire.h"
#include "faults.h"
#include "keptfile.h"
#include "plugins.h"

#include <cstdlib>
#include <optional>
#include <utility>

using namespace DecoderProtocol;

// Room for the libraries and the readers' own buffers, beyond the pixels and the file.
constexpr qint64 addressSpaceMargin = qint64(1) << 30;

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit starts a tracer process, which the filter forbids; the
// editor's own tests check for leaks.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const qint64 pixelLimit = std::strtoll(argv[1], nullptr, 10);
    if (pixelLimit <= 0)
        return 2;
    chooseFault(argc, argv);
    Confinement::limitProcess();
    // A helper that waits for its order confines itself meanwhile, off the open's
    // path, all but loading the filter.
    const bool loadedAhead = loadPluginsUnlessOrdered();
    std::optional<Confinement::Prepared> prepared;
    if (loadedAhead)
        prepared = Confinement::prepareAllButTheFilter();
    const std::optional<ReceivedOrder> received = receiveOrder();
    if (!received)
        return 0; // not needed after all
    const PictureFormat *format = findFormat(QString::fromLatin1(received->order.format));
    if (!format)
        return 2;
    loadPlugin(*format);
    Confinement::limitAddressSpace(pixelLimit + received->order.fileLimit + addressSpaceMargin);
    if (!prepared)
        prepared = Confinement::prepareAllButTheFilter();
    misbehaveBeforeFilter();
    // Told before the file is read: nothing the file does can change the report.
    const Confined confined{prepared->root, prepared->filterBuilt && Confinement::forbidSystemAccess() ? 1 : 0};
    reply(confined);
    if (!confined.filtered || confined.root == Root::Failed)
        return unconfinedExit; // nothing is decoded unconfined
    std::optional<KeptFile> file = KeptFile::map(received->file, received->order.fileLimit);
    if (!file)
        return 1;
    misbehaveOnceConfined();
    decodeAndAnswer(*format, std::move(*file), pixelLimit);
    misbehaveAfterAnswer();
    return 0;
}
