#pragma once

// Whether any allocation of the process has failed so far: a reader that runs out of
// its address space usually reports only that it could not decode.
bool allocationHasFailed();
