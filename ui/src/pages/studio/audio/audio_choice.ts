// The audio settings' device choice, the offered devices and the buffer report.

export interface AudioStatus {
  api?: string
  host?: string
  note?: string
  output_device?: string
  output_device_id?: string | null
  input_device_id?: string | null
  remembered_host?: string
  remembered_output?: string | null
  remembered_input?: string | null
  device_lost?: string
  device_back?: boolean
  waiting_for?: string
  calibrated?: boolean
  fallback?: boolean
  [member: string]: unknown
}

export interface HardwareDevice { host: string; id: string; name: string; outputs: number; inputs: number; busy: boolean }
export interface DeviceChoice { driver: string | null; output: string | null; input: string | null }

const present = (text: unknown) => typeof text === 'string' && text !== '' && text !== 'null'

/** The current device unless it is lost or absent while a card is remembered. */
export function chosenDevice(status: AudioStatus): DeviceChoice {
  const current = present(status.host) && !present(status.device_lost)
  const remembered = present(status.remembered_host)
  if (current || !remembered) {
    return { driver: status.host ?? null, output: status.output_device_id ?? null, input: status.input_device_id ?? null }
  }
  return { driver: status.remembered_host ?? null, output: status.remembered_output ?? null, input: status.remembered_input ?? null }
}

export function offeredDevices(list: readonly HardwareDevice[]): HardwareDevice[] {
  return list.filter((d) => d.host !== 'null' && !d.busy)
}

export function driversOf(list: readonly HardwareDevice[]): string[] {
  return [...new Set(offeredDevices(list).map((d) => d.host))]
}

export function outputsOf(list: readonly HardwareDevice[], host: string | null): HardwareDevice[] {
  return offeredDevices(list).filter((d) => d.host === host && d.outputs > 0)
}

export function inputsOf(list: readonly HardwareDevice[], host: string | null): HardwareDevice[] {
  return offeredDevices(list).filter((d) => d.host === host && d.inputs > 0)
}

export interface BufferReport { api?: string; note?: string; driver?: string; preferred?: number | null; ms?: number; min?: number; max?: number }

/** The buffer toast: a key with params, or a plain text without a preferred size. */
export function bufferMessage(b: BufferReport): { key: string; params: Record<string, unknown> } | { text: string } {
  if (b.preferred === undefined || b.preferred === null) return { text: [b.api ?? '', b.note ?? ''].join(' — ') }
  const t = (v: unknown) => (v === undefined || v === null ? '' : v)
  return { key: 'app.buffer', params: { driver: t(b.driver), samples: t(b.preferred), ms: t(b.ms), min: t(b.min), max: t(b.max), note: t(b.note) } }
}

/** The input used by the level test, monitoring and calibration. */
export function testInput(track: { input?: number | null } | undefined): string {
  const input = Number(track?.input ?? 0)
  return String(Number.isInteger(input) && input > 0 ? input : 1)
}
