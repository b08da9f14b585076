#pragma once
#include "helperclient/vouchedcopy.h"
#include "protocol/decoderprotocol.h"

#include <QImage>
#include <functional>
#include <sys/types.h>

// Copies the pixels a helper decodes out of it (process_vm_readv), never running or
// mapping its memory, slice bytes at a time: after each slice the helper is told on
// control, so that it gives that memory back, and betweenSlices runs (whatever it throws
// passes on). The helper is not trusted: a layout that is not one of an image within
// pixelLimit, or a copy that fails, gives a null image. What the helper's words vouch
// for is kept by a VouchedCopy; this holds the room, the copy and the control socket.
class PixelCopy
{
public:
    // helperPidfd (or -1) tells whether a read came from the helper: once it has ended,
    // its PID may be another process's.
    PixelCopy(pid_t helper, int helperPidfd, int control, qint64 pixelLimit, qint64 slice);

    // The helper has declared where it decodes: the copy may start as rows are ready.
    void expect(const DecoderProtocol::Declared &declared);
    bool expecting() const { return !m_image.isNull() && !m_controlClosed; }
    // Copies what the helper's Ready messages on control say is decoded, until it has
    // copied all they say; false when the copy failed. Rows told and then unsaid are
    // let go.
    bool copyReady(const std::function<void()> &betweenSlices);
    // How much of the declared pixels the helper has told ready, from 0 to 1.
    double toldPart() const;
    // The pixels of a decoded result: the rows copied ahead kept where the result
    // vouches for them, the rest copied now.
    QImage finish(const DecoderProtocol::Result &result, const std::function<void()> &betweenSlices);

private:
    bool makeRoom(const PixelLayout &layout);
    bool takeTold();
    void letCopyGo();
    bool copySlice(qint64 bytes, const std::function<void()> &betweenSlices);
    bool copyUpTo(qint64 bytes, const std::function<void()> &betweenSlices);

    pid_t m_helper;
    int m_helperPidfd;
    int m_control;
    qint64 m_pixelLimit;
    qint64 m_slice;
    VouchedCopy m_vouched;
    QImage m_image; // the room the pixels are copied into
    bool m_ofResult = false;
    bool m_controlClosed = false;
};
