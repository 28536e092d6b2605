// What the js test peers share as processes driven by a C++ fixture: commands as one JSON
// object per line on standard input, and a stop that runs once.
import { createInterface } from 'node:readline'

// A line that is not JSON is reported as an error event and skipped; `onClose` runs when the
// input ends.
export function readJsonLines (emit, onMessage, onClose) {
  const rl = createInterface({ input: process.stdin })
  rl.on('line', async line => {
    let msg
    try {
      msg = JSON.parse(line)
    } catch {
      emit({ event: 'error', message: `not JSON: ${line}` })
      return
    }
    await onMessage(msg)
  })
  rl.on('close', onClose)
}

// Stops `node` and ends the process; later calls do nothing.
export function stopOnce (node) {
  let stopping = false
  return async function stop () {
    if (stopping) return
    stopping = true
    await node.stop().catch(() => {})
    process.exit(0)
  }
}
