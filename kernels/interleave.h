// Rows of interleaved 3-channel bytes (b0 g0 r0 b1 g1 r1 ...) split into three planes and
// joined back, on the best vector instructions the processor has.
#ifndef TEMBRIX_KERNELS_INTERLEAVE_H
#define TEMBRIX_KERNELS_INTERLEAVE_H

#include <cstddef>

namespace tembrix {

void split3_row(const unsigned char* in, unsigned char* p0, unsigned char* p1, unsigned char* p2,
                std::ptrdiff_t pixels);
void join3_row(const unsigned char* p0, const unsigned char* p1, const unsigned char* p2,
               unsigned char* out, std::ptrdiff_t pixels);

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_INTERLEAVE_H
