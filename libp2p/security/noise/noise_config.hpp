#pragma once
// Settings of the Noise channel. The protocol itself has no knobs; these only shape I/O. The
// process's cipher helpers, shared by every channel, have their settings in
// libp2p/crypto/cipher_workers.hpp (`CipherWorkersConfig`).

#include <cstddef>

namespace libp2p::noise {

struct NoiseConfig {
  // Largest underlying write, in bytes (1 MiB): many frames are sealed into one buffer of up
  // to this size so a large write costs few system calls.
  size_t max_write_batch = 1 << 20;
  // Bytes pulled from the underlying stream per read while data keeps coming (256 KiB; at
  // least one whole frame is always buffered, whatever this says).
  size_t read_buffer = 256 * 1024;
  // The read buffer of a quiet channel, in bytes (1 KiB): a read that drained the socket at a
  // frame boundary suggests a pause, so the channel waits with this little. Requests and
  // control messages fit; a larger frame after a pause costs one more read, and every idle
  // connection holds this much.
  size_t quiet_read_buffer = 1024;
  // Frames in hand together (a large write, a read that brought several) are sealed and
  // opened on the process's cipher helpers as well as on the connection's thread; off, all
  // on the connection's thread. The bytes on the wire are the same either way (on).
  bool parallel_frames = true;
};

}  // namespace libp2p::noise
