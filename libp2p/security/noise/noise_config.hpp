#pragma once
// Settings of the Noise channel. The protocol itself has no knobs; these only shape I/O.

#include <cstddef>

namespace libp2p::noise {

struct NoiseConfig {
  // Largest underlying write: many frames are sealed into one buffer of up to this size so
  // a large write costs few system calls.
  size_t max_write_batch = 1 << 20;
  // Bytes pulled from the underlying stream per read (at least one whole frame is always
  // buffered, whatever this says).
  size_t read_buffer = 256 * 1024;
};

}  // namespace libp2p::noise
