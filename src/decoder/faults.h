#pragma once

// Faults that only the tests' build of the helper knows, to check what the editor
// makes of a codec going wrong: --fault=crash, hang, allocate (until memory runs out)
// or syscall (a forbidden one); --fault=audit crashes unless every confinement is in
// place. The shipped helper takes no such argument and injects nothing.
void chooseFault(int argc, char **argv);
// True when the decode is to fail as if the codec had refused the file.
bool injectFault();
