// Commands from the C++ fixture: one JSON object per line on standard input. A line that is
// not JSON is reported as an error event and skipped; `onClose` runs when the input ends.
import { createInterface } from 'node:readline'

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
