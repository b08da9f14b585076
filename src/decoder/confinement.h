#pragma once
#include <QtGlobal>

// The helper's confinement, in two steps around loading Qt's image plugin.
namespace Confinement {

// Before anything else: dies with the editor, no new privileges, no core dumps, an
// empty environment, no descriptors but the protocol's, and at most addressSpace
// bytes of address space.
void limitProcess(qint64 addressSpace);

// Once the plugin is loaded: from here on no file can be opened, no socket made and
// no program started. False when the kernel offers no seccomp filter; the limits of
// limitProcess still hold then.
bool forbidSystemAccess();

} // namespace Confinement
