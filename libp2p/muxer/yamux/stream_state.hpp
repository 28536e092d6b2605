#pragma once
// What the session knows about one stream; touched only on the session's strand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "libp2p/muxer/yamux/byte_ring.hpp"
#include "libp2p/muxer/yamux/completion.hpp"

namespace libp2p::yamux {

struct StreamState {
  uint32_t id = 0;

  // Receiving. Invariant while open: recv.size() + recv_credit + unreported == recv_window.
  ByteRing recv;
  uint32_t recv_window = 0;  // current size, grown by auto-tuning
  uint32_t recv_credit = 0;  // what the remote may still send
  uint32_t unreported = 0;   // read by the user, not yet returned to the remote
  std::chrono::steady_clock::time_point last_update;
  bool remote_fin = false;
  bool payload_arriving = false;  // the frame reader is filling space prepared in `recv`

  // Sending.
  uint64_t send_window = 0;
  bool local_fin = false;
  bool scheduled = false;  // in the writer's ready list

  bool reset = false;     // RST sent or received, or the session ended
  bool reset_by_remote = false;  // the remote's RST came
  // Called once, on the strand, when the remote resets the stream (Stream::watch_remote_reset).
  std::function<void()> on_remote_reset;
  bool in_table = true;   // still in the session's stream table
  bool detached = false;  // the user's stream object is gone

  MutableBytesView read_buf;
  std::optional<Completion<size_t>> read_op;
  BytesView write_data;
  size_t write_pos = 0;
  std::optional<Completion<void>> write_op;
  // Bytes of write_op up to write_pos are in the batch being written; the operation is done
  // once that batch is on the wire, unless more remains.
  bool write_in_flight = false;
};

}  // namespace libp2p::yamux
