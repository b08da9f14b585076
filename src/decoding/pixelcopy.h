#pragma once
#include "decoding/decoderprotocol.h"

#include <QImage>
#include <functional>
#include <sys/types.h>

// Copies the pixels a helper's result names out of the helper (process_vm_readv),
// never running or mapping its memory, slice bytes at a time: after each slice the
// helper is told on control, so that it gives that memory back, and betweenSlices runs
// (whatever it throws passes on). A null image when the result does not describe an
// image within pixelLimit or the copy fails: the helper is not trusted.
QImage copyPixels(const DecoderProtocol::Result &result, pid_t helper, int control, qint64 pixelLimit, qint64 slice,
                  const std::function<void()> &betweenSlices);
