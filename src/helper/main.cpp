// The confined decoding helper: decodes one picture file for the editor and exits.
// See protocol/decoderprotocol.h for what it is given and what it answers.
#include "allocationwatch.h"
#include "confinement.h"
#include "faults.h"

#include "formats/pixellimit.h"
#include "readers/pixelreader.h"
#include "protocol/decoderprotocol.h"
#include "work/failure.h"
#include "memory/filebytes.h"
#include "memory/largememory.h"

#include <QBuffer>
#include <QImageReader>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

using namespace DecoderProtocol;

namespace {

// Room for the libraries and the codecs' own buffers, beyond the pixels and the file.
constexpr qint64 addressSpaceMargin = qint64(1) << 30;

void send(const void *message, size_t size)
{
    const char *data = static_cast<const char *>(message);
    while (size > 0) {
        const ssize_t written = write(replyFd, data, size);
        if (written <= 0)
            _exit(1);
        data += written;
        size -= size_t(written);
    }
}

// The editor's copy of the picture file, mapped for reading: a sealed memory file of at
// most limit bytes.
class KeptFile
{
public:
    static std::optional<KeptFile> map(int fd, qint64 limit)
    {
        struct stat status;
        const bool fits = fstat(fd, &status) == 0 && status.st_size >= 0 && status.st_size <= limit;
        void *data = nullptr; // nothing to map for no bytes
        if (fits && status.st_size > 0) // populated at once: faulting its pages one by one costs more
            data = mapSealedForReading(fd, size_t(status.st_size), MAP_POPULATE);
        close(fd);
        if (!fits || data == MAP_FAILED)
            return std::nullopt;
        return KeptFile(static_cast<const char *>(data), qsizetype(status.st_size));
    }
    KeptFile(KeptFile &&other) noexcept : m_data(std::exchange(other.m_data, nullptr)), m_size(other.m_size) {}
    ~KeptFile() { unmap(); }

    QByteArray bytes() const { return QByteArray::fromRawData(m_data, m_size); }
    void unmap()
    {
        if (m_data)
            munmap(const_cast<char *>(std::exchange(m_data, nullptr)), size_t(m_size));
    }

private:
    KeptFile(const char *data, qsizetype size) : m_data(data), m_size(size) {}
    const char *m_data;
    qsizetype m_size;
};

struct ReceivedOrder
{
    Order order;
    int file = -1;
};

// Waits for the editor's order and the file that comes with it; nothing when the
// editor closes the socket instead.
std::optional<ReceivedOrder> receiveOrder()
{
    ReceivedOrder received;
    iovec data{&received.order, sizeof received.order};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = recvmsg(controlFd, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof received.order) || (message.msg_flags & MSG_CTRUNC))
        return std::nullopt;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS
            && header->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&received.file, CMSG_DATA(header), sizeof(int));
    if (received.file < 0)
        return std::nullopt;
    received.order.format[sizeof received.order.format - 1] = 0;
    return received;
}

// Qt loads a format's plugin on first use: done on no data, before the filter is in.
void loadPlugin(const PictureFormat &format)
{
    QBuffer nothing;
    nothing.open(QIODevice::ReadOnly);
    QImageReader reader(&nothing, format.qtFormat);
    reader.setAutoDetectImageFormat(false);
    reader.canRead();
}

// A helper started ahead loads every format's plugin while the user chooses the
// file, and then needs no path any more; one whose order is already there loads just
// the one it needs. True when they are all loaded.
bool loadPluginsUnlessOrdered()
{
    pollfd control{controlFd, POLLIN, 0};
    if (poll(&control, 1, 0) == 1)
        return false;
    for (const PictureFormat &format : pictureFormats())
        loadPlugin(format);
    return true;
}

// Decoding straight into an image of the declared size and layout spares the codec
// an allocation of its own; in huge pages, it spares most of the page faults.
QImage preallocatedImage(QSize size, QImage::Format layout)
{
    if (!size.isValid() || size.isEmpty() || layout == QImage::Format_Invalid)
        return {};
    const qint64 bytes = decodedBytes(size, layout);
    return largeImage(size.width(), size.height(), qsizetype(bytes / size.height()), layout);
}

// Sent once the header is read: its size (none for the icon formats, whose readers give
// the size their directory lists, which the image need not have: the editor would take
// that for a contradiction), and where the pixels will be when their memory is there.
void declare(const PictureFormat &format, QSize size, const QImage &image)
{
    const bool listedOnly = format.kind == ImageKind::Icon || format.kind == ImageKind::Cursor || format.kind == ImageKind::Icns;
    Declared declaration;
    if (!listedOnly) {
        declaration.width = size.width();
        declaration.height = size.height();
    }
    if (!image.isNull()) {
        declaration.format = image.format();
        declaration.bytesPerLine = image.bytesPerLine();
        declaration.address = quint64(reinterpret_cast<quintptr>(image.constBits()));
    }
    send(&declaration, sizeof declaration);
}

// The declared pixels on their way to the editor as they are decoded: it hears how far
// they are ready, and the memory it has copied takes the rows to come or goes back to
// the system, so that the two processes together hold the pixels little more than once.
class Handover
{
public:
    void expect(const QImage &image)
    {
        m_start = reinterpret_cast<uintptr_t>(image.constBits());
        m_end = m_start + uintptr_t(image.sizeInBytes());
        m_bytesPerLine = image.bytesPerLine();
        m_released = roundedUp(m_start);
        m_ready = 0;
        m_moveAhead = m_start % hugePage == 0 && rowsUnpadded(image);
        m_movedTo = 0;
        m_copied = 0;
    }

    // What the reader tells of image's rows.
    void rowsDone(const QImage &image, int rows)
    {
        const bool declared = m_start && reinterpret_cast<uintptr_t>(image.constBits()) == m_start;
        // Rows unsaid must reach an editor that copies, however many counts it has yet to
        // read: it lets its copy go then. One that has copied nothing may not be reading.
        const bool unsaidToCopier = declared && rows == 0 && m_ready > 0 && m_copied > 0;
        m_ready = declared ? qint64(rows) * m_bytesPerLine : 0;
        if (!declared)
            return;
        const Ready ready{m_ready};
        m_told = m_told || rows > 0; // a reader that gave up before telling any has unsaid nothing
        ::send(controlFd, &ready, sizeof ready, (unsaidToCopier ? 0 : MSG_DONTWAIT) | MSG_NOSIGNAL);
        takeCopied(MSG_DONTWAIT);
        if (awaitCopyOfRows())
            awaitCopy();
    }

    // How much of the decoded image is as told ready; from here on, all of it is decoded.
    // Decoded afresh after rows were told, the editor copies it all again while counts of
    // its first copy may still be on their way: only its counts of the result count then.
    qint64 finish(const QImage &image)
    {
        const qint64 streamed = reinterpret_cast<uintptr_t>(image.constBits()) == m_start ? m_ready : 0;
        if (!streamed) {
            m_afresh = m_told;
            expect(image);
        }
        m_ready = image.sizeInBytes();
        return streamed;
    }

    // Gives back what the editor copies until it closes the socket.
    void releaseAsCopied() { takeCopied(0); }

private:
    static uintptr_t roundedUp(uintptr_t address) { return (address + page() - 1) / page() * page(); }
    static uintptr_t page()
    {
        static const uintptr_t size = uintptr_t(sysconf(_SC_PAGESIZE));
        return size;
    }

    // Every byte of each row is the reader's to write, none left over from before.
    static bool rowsUnpadded(const QImage &image)
    {
        return qint64(image.width()) * image.depth() == qint64(image.bytesPerLine()) * 8;
    }

    // Reads the editor's counts, waiting for them or not.
    void takeCopied(int flags)
    {
        while (takeCount(flags))
            ;
    }

    // One count of the editor's, and what it lets go; false when none came.
    bool takeCount(int flags)
    {
        Copied copied;
        if (recv(controlFd, &copied, sizeof copied, flags) != ssize_t(sizeof copied))
            return false;
        if (m_afresh && !copied.ofResult)
            return true; // of rows unsaid, whose memory holds the pixels decoded afresh
        m_copied = copied.bytes == 0 ? 0 : std::max(m_copied, copied.bytes); // 0: the copy let go
        const qint64 done = std::min(std::max<qint64>(copied.bytes, 0), m_ready);
        release(std::min(m_start + uintptr_t(done), m_end) / page() * page());
        return true;
    }

    // Copied memory up to upTo is not needed any more. Whole huge pages of it are moved
    // to where the reader writes next, as they are: faulting in new memory there would
    // cost the system more than the decoding on some machines, and the reader overwrites
    // every byte before telling. The rest goes back to the system.
    void release(uintptr_t upTo)
    {
        while (m_moveAhead && m_released + hugePage <= upTo)
            if (!moveAhead(m_released))
                m_moveAhead = false;
            else
                m_released += hugePage;
        if (upTo > m_released && !m_moveAhead) {
            madvise(reinterpret_cast<void *>(m_released), upTo - m_released, MADV_DONTNEED);
            m_released = upTo;
        }
    }

    // Moves the huge page at from past everything the reader has written (the told rows)
    // and past the pages moved before; what it leaves behind reads as zeros.
    bool moveAhead(uintptr_t from)
    {
        const uintptr_t written = m_start + uintptr_t(m_ready);
        const uintptr_t to = std::max((written + hugePage - 1) / hugePage * hugePage, m_movedTo);
        if (to + hugePage > m_end)
            return false;
        if (mremap(reinterpret_cast<void *>(from), hugePage, hugePage, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                   reinterpret_cast<void *>(to))
            == MAP_FAILED)
            return false;
        m_movedTo = to + hugePage;
        return true;
    }

    // Waits until the editor has copied all that is ready, or once the rows told are
    // unsaid, until it has let its copy go (a fault the tests inject).
    void awaitCopy()
    {
        while ((m_ready > 0 ? m_copied < m_ready : m_copied > 0) && takeCount(0))
            ;
    }

    static constexpr uintptr_t hugePage = uintptr_t(2) << 20;

    uintptr_t m_start = 0, m_end = 0, m_released = 0, m_movedTo = 0;
    bool m_moveAhead = false;
    qint64 m_bytesPerLine = 0;
    qint64 m_ready = 0;
    qint64 m_copied = 0;
    bool m_told = false;
    bool m_afresh = false;
};

Result decoded(const QImage &image, qint64 streamed)
{
    Result result;
    result.status = Status::Decoded;
    result.width = image.width();
    result.height = image.height();
    result.address = quint64(reinterpret_cast<quintptr>(image.constBits()));
    result.format = image.format();
    result.bytesPerLine = image.bytesPerLine();
    result.streamed = streamed;
    const QList<QRgb> colors = image.colorTable();
    result.colorCount = qint32(std::min<qsizetype>(colors.size(), 256));
    std::copy_n(colors.begin(), result.colorCount, result.colors);
    return result;
}

Result refused(Status status, QSize size)
{
    Result result;
    result.status = status;
    result.width = size.width();
    result.height = size.height();
    return result;
}

// Pixels are counted as the editor counts them, at 32 bits a pixel at least, though
// decoded and handed over in the reader's own layout.
Result decode(const PictureFormat &format, const KeptFile &file, qint64 pixelLimit, QImage &image,
              Handover &handover)
{
    PixelReader reader(format, file.bytes(), pixelLimit);
    const QSize declared = reader.size().isValid() ? reader.size() : QSize(0, 0);
    if (limitedBytes(declared, reader.layout()) > pixelLimit) {
        declare(format, declared, image);
        return refused(Status::TooLarge, declared);
    }
    image = preallocatedImage(declared, reader.layout());
    declare(format, declared, image);
    misbehaveOnceDeclared();
    handover.expect(image);
    bool read = false;
    try {
        read = !injectFault() && reader.read(&image, [&](int rows) { handover.rowsDone(image, rows); });
        if (read && redecodeAfterTelling()) {
            handover.rowsDone(image, 0);
            image.fill(Qt::magenta);
        }
    } catch (const Failure &) { // what the header did not say was too large
        return refused(Status::TooLarge, declared);
    } catch (const std::bad_alloc &) { // a structure sized by what the file claims
        return refused(Status::Rejected, declared);
    }
    if (!read)
        return refused(allocationHasFailed() ? Status::OutOfMemory : Status::Rejected, declared);
    if (std::max<qint64>(image.sizeInBytes(), limitedBytes(image.size(), image.format())) > pixelLimit)
        return refused(Status::TooLarge, image.size());
    return decoded(image, handover.finish(image));
}

// Decodes and answers; with the pixels, waits until the editor has copied them.
// The file's bytes are let go once decoded.
void decodeAndAnswer(const PictureFormat &format, KeptFile file, qint64 pixelLimit)
{
    QImage image;
    Handover handover;
    const Result result = decode(format, file, pixelLimit, image, handover);
    file.unmap();
    send(&result, sizeof result);
    if (result.status == Status::Decoded)
        handover.releaseAsCopied();
}

// All of the confinement but loading the filter: how far the root went, and whether
// the filter is built. Where the system refuses namespaces, the filter alone holds.
struct Prepared
{
    Root root = Root::Failed;
    bool filterBuilt = false;
};

Prepared confineAllButTheFilter()
{
    Prepared prepared;
    prepared.root = Confinement::enterEmptyRoot();
    prepared.filterBuilt = Confinement::prepareFilter();
    return prepared;
}

} // namespace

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
    std::optional<Prepared> prepared;
    if (loadedAhead)
        prepared = confineAllButTheFilter();
    const std::optional<ReceivedOrder> received = receiveOrder();
    if (!received)
        return 0; // not needed after all
    const PictureFormat *format = findFormat(QString::fromLatin1(received->order.format));
    if (!format)
        return 2;
    loadPlugin(*format);
    Confinement::limitAddressSpace(pixelLimit + received->order.fileLimit + addressSpaceMargin);
    if (!prepared)
        prepared = confineAllButTheFilter();
    misbehaveBeforeFilter();
    // Told before the file is read: nothing the file does can change the report.
    const Confined confined{prepared->root, prepared->filterBuilt && Confinement::forbidSystemAccess() ? 1 : 0};
    send(&confined, sizeof confined);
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
