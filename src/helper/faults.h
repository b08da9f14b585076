#pragma once

// Faults that only the tests' build of the helper knows, to check what the editor
// makes of a reader going wrong, or of a helper taken over by a hostile file once it is
// confined. The shipped helper takes no such argument and injects nothing.
//
// --fault=crash, hang, allocate (until memory runs out), allocate-new (with new, until it
// throws) or syscall (a forbidden one)
// act as the reader; --fault=audit crashes unless every confinement is in place
// (--empty-root: a root of its own included).
// Once confined, before decoding: flood (writes without end into the reply pipe),
// declare-huge (declares 2147483647 x 2147483647, then sleeps), contradict (declares
// one size and answers another), too-wide (answers 70000000 x 3 pixels of 32 bits),
// no-colours and one-colour (answer 16 x 16 8-bit palette pixels of every index with no
// colour table, or a table of one colour), orphan (clears its death signal, renames
// itself and sleeps), threads (starts threads until refused, then sleeps), spin (on four threads),
// tell-slowly (declares 16 x 16 pixels and tells a row ready after each tenth of a second
// of its CPU time, then answers them), tell-half-then-spin (tells half the rows at once,
// then spins),
// unconfined (the filter refused before it loads) and stat (crashes when a path outside
// is visible). While decoding: await-copy (waits, after telling rows ready, until the
// editor has copied them, and after unsaying them, until it has let its copy go),
// shut-control (shuts its sending on the control socket before it is confined, and takes half a second once it has declared where it decodes) and redecode (once decoded, unsays the rows told and paints
// every pixel magenta, as a reader decoding afresh would write them anew). After answering: linger
// (never exits) or crash-after-answer.
// Confinement steps that fail: closerangefails (as before Linux 5.9), rootrefused (the
// system refuses namespaces), rootfails (a mount after unshare), tsyncfails (the filter
// cannot cover every thread), sharedmapfails (the kernel refuses a shared mapping of the
// sealed kept copy). thread-before-filter starts a thread before the filter
// loads, which crashes unless the filter covers it too.
// Several --fault= arguments combine.
void chooseFault(int argc, char **argv);
// True when the confinement step named is to fail.
bool faultAt(const char *step);
// True when the decode is to fail as if the reader had refused the file.
bool injectFault();
void misbehaveBeforeFilter();
void misbehaveOnceConfined();
void misbehaveAfterAnswer();
bool awaitCopyOfRows();
bool redecodeAfterTelling();
void misbehaveOnceDeclared();
