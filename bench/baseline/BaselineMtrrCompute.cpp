// MtrrCompute.cpp as it stood before the planners were made faster (bench/BaselineMtrr.h).
#include "bench/baseline/Renames.h"
// The copy itself, after the renames.
#include "bench/baseline/MtrrCompute.inc"
