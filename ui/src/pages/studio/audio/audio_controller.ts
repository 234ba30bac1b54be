// The audio settings dialog's controller, the level test, monitoring, calibration and the buffer report.
import { computed, ref, watch } from 'vue'
import { engineText, errorMessage, translate } from '@/shared/i18n/i18n'
import { invokeLive, hasLiveBridge } from '@/shared/api/bridge'
import { info as infoToast } from '@/shared/toasts/toasts'
import type { ScreenState, StudioApiLike } from '../state/screen'
import type { Transport } from '../transport/transport_controller'
import type { SessionDoc } from '../transport/transport_flow'
import { bufferMessage, chosenDevice, driversOf, inputsOf, outputsOf, testInput, type AudioStatus, type BufferReport, type HardwareDevice } from './audio_choice'

interface Deps {
  api: StudioApiLike
  project: { song: string; session: SessionDoc | null }
  screen: ScreenState
  run: <T>(task: () => Promise<T>) => Promise<T | undefined>
  transport: Transport
}

export function createAudio(d: Deps) {
  const status = ref<AudioStatus>({ api: '…' })
  const dialogOpen = ref(false)
  const devices = ref<unknown[]>([])
  const hardware = ref<HardwareDevice[]>([])
  const driver = ref<string | null>(null)
  const output = ref<string | null>(null)
  const input = ref<string | null>(null)
  const restarting = ref(false)
  // Why the device lists are empty, and why the last choice was refused; empty when there is nothing to say.
  const listsFailure = ref('')
  const refusal = ref('')

  const input_ = () => testInput(d.project.session?.tracks?.find((t) => t.name === d.screen.selectedTrack) as never)
  const drivers = computed(() => driversOf(hardware.value))
  const outputs = computed(() => outputsOf(hardware.value, driver.value))
  const inputs = computed(() => inputsOf(hardware.value, driver.value))
  const listsWhy = computed(() => {
    if (listsFailure.value) return translate('audio.lists_refused', { why: listsFailure.value })
    if (outputs.value.length || inputs.value.length) return ''
    const lost = status.value.device_lost
    return lost ? translate('audio.lists_lost', { device: engineText(lost) }) : translate('audio.lists_empty')
  })

  async function readStatus(): Promise<AudioStatus> {
    const config = (await d.api.config()) as { audio?: AudioStatus }
    status.value = { ...(config?.audio ?? {}) }
    return status.value
  }

  async function open(): Promise<void> {
    try {
      await readStatus()
    } catch (failure) {
      infoToast(errorMessage(failure))
    }
    const choice = chosenDevice(status.value)
    driver.value = choice.driver
    output.value = choice.output
    input.value = choice.input
    try {
      const list = (await d.api.inputDevices()) as { busy?: boolean }[]
      devices.value = Array.isArray(list) ? list.filter((x) => !x?.busy) : []
    } catch {
      devices.value = []
    }
    refusal.value = ''
    void d.api.devices().then((list) => {
      hardware.value = Array.isArray(list) ? (list as HardwareDevice[]) : []
      listsFailure.value = ''
    }).catch((failure) => {
      hardware.value = []
      listsFailure.value = errorMessage(failure)
    })
    dialogOpen.value = true
  }

  function close(): void {
    dialogOpen.value = false
  }

  async function refresh(): Promise<void> {
    if (dialogOpen.value) await open()
    else await readStatus().catch(() => undefined)
    const s = status.value
    if (s.waiting_for) infoToast(translate('audio.waiting_for', { device: s.waiting_for, output: s.output_device ?? '' }))
  }

  function setDriver(host: string): void {
    driver.value = host
    output.value = outputsOf(hardware.value, host)[0]?.id ?? null
    input.value = inputsOf(hardware.value, host)[0]?.id ?? null
  }
  const setOutput = (id: string | null) => { output.value = id }
  const setInput = (id: string | null) => { input.value = id }

  async function validate(): Promise<void> {
    const host = driver.value
    if (!host || host === 'null') {
      refusal.value = translate('audio.refused', { why: listsWhy.value || translate('audio.lists_empty') })
      return
    }
    let failed: unknown
    const answer = await d.run(async () => {
      try {
        return await d.api.configureDevice(host, output.value ?? '', input.value ?? '')
      } catch (failure) {
        failed = failure
        throw failure
      }
    })
    refusal.value = failed === undefined ? '' : translate('audio.refused', { why: errorMessage(failed) })
    if (answer === undefined) {
      await readStatus().catch(() => undefined)
      return
    }
    status.value = {
      ...status.value, host, output_device_id: output.value, input_device_id: input.value,
      input_device: input.value ? `engine:${host}/${input.value}` : null,
    }
    dialogOpen.value = false
  }

  const level = () => d.run(async () => {
    const which = input_()
    infoToast(translate('app.level_listening'))
    const r = (await d.api.level(which)) as { peak_dbfs?: number; rms_dbfs?: number; advice?: string }
    infoToast(translate('app.level_result', { input: which, peak: r?.peak_dbfs, rms: r?.rms_dbfs, advice: r?.advice ?? '' }))
  })

  const monitor = () => d.run(async () => {
    const answer = await d.api.monitor(input_())
    if (answer && typeof answer === 'object') d.screen.transport = answer as never
  })
  const toggleMonitor = () => (d.screen.transport.mode === 'listening' ? d.transport.ui.stop() : monitor())

  const calibrate = () => d.run(async () => {
    infoToast(translate('app.calibrating'))
    const r = (await d.api.calibrate(input_())) as { latency_ms?: number; latency_samples?: number; quality?: string }
    infoToast(translate('audio.measured_result', { ms: r?.latency_ms, samples: r?.latency_samples, quality: r?.quality ?? '' }))
    status.value = { ...status.value, calibrated: true }
  })

  const showBuffer = () => d.run(async () => {
    const message = bufferMessage((await d.api.buffer()) as BufferReport)
    infoToast('text' in message ? message.text : translate(message.key, message.params))
  })

  async function restartEngine(): Promise<void> {
    if (!hasLiveBridge()) return
    restarting.value = true
    try {
      await invokeLive('restart_engine')
    } catch {
      console.warn('engine restart refused')
    } finally {
      restarting.value = false
    }
  }

  // A lost card is told once, when the snapshot starts naming it.
  watch(() => d.screen.transport.device_lost as string | undefined, (lost, before) => {
    if (lost && !before) infoToast(translate('audio.device_lost', { device: engineText(lost) }))
  })

  return {
    status, dialogOpen, devices, hardware, driver, output, input, drivers, outputs, inputs, restarting, listsWhy, refusal,
    open, close, refresh, setDriver, setOutput, setInput, validate, level, monitor, toggleMonitor, calibrate, showBuffer, restartEngine,
  }
}

export type Audio = ReturnType<typeof createAudio>
