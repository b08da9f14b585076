#pragma once
#include "protocol/decoderprotocol.h"

#include <QtGlobal>

// The helper's confinement, in steps around loading Qt's image plugins and
// receiving the editor's order.
namespace Confinement {

// Before anything else: dies with the editor, no new privileges, no core dumps, an
// empty environment, no descriptors but the protocol's. Exits when it cannot be had.
void limitProcess();

// Once the order says how large the file may be: at most bytes of address space.
void limitAddressSpace(qint64 bytes);

// Once the plugins are loaded: a user and mount namespace of its own whose root is an
// empty, read-only directory, so that no path leads to the user's files. Refused
// where the system refuses namespaces (the filter below still holds then); Failed
// when a step went wrong that no system setting explains.
DecoderProtocol::Root enterEmptyRoot();

// Then: no capabilities, in any namespace, and a seccomp filter built for the next
// step, for every thread of the helper. False when any of it cannot be had.
bool prepareFilter();

// All of the confinement but loading the filter: how far the root went, and whether
// the filter is built. Where the system refuses namespaces, the filter alone holds.
struct Prepared
{
    DecoderProtocol::Root root = DecoderProtocol::Root::Failed;
    bool filterBuilt = false;
};
Prepared prepareAllButTheFilter();

// With the file open, loads the filter: from here on no file can be opened, no socket
// made and no program started. False when the kernel refuses it or none was built; the
// helper must then decode nothing.
bool forbidSystemAccess();

} // namespace Confinement
