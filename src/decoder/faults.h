#pragma once

// Faults that only the tests' build of the helper knows (--fault=crash, hang,
// allocate, syscall): ways a codec can go wrong, to check what the editor makes of
// them. The shipped helper takes no such argument and injects nothing.
void chooseFault(int argc, char **argv);
void injectFault();
