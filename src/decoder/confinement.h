#pragma once
#include <QtGlobal>

// The helper's confinement, in steps around loading Qt's image plugins and
// receiving the editor's order.
namespace Confinement {

// Before anything else: dies with the editor, no new privileges, no core dumps, an
// empty environment, no descriptors but the protocol's.
void limitProcess();

// Once the order says how large the file may be: at most bytes of address space.
void limitAddressSpace(qint64 bytes);

// Once the plugins are loaded: from here on no file can be opened, no socket made and
// no program started. False when the kernel offers no seccomp filter; the other limits
// still hold then.
bool forbidSystemAccess();

} // namespace Confinement
