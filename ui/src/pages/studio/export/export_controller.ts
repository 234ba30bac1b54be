// The export dialog's controller: conflict checks while editing, the export and its result.
import { computed, ref, watch } from 'vue'
import { isApiError } from '@/shared/api/errors'
import { errorMessage, translate } from '@/shared/i18n/i18n'
import { error as errorToast } from '@/shared/toasts/toasts'
import type { ScreenState, StudioApiLike } from '../state/screen'
import {
  canSubmit, checkQuery, conflictPath, exportBody, exportSummary, nameIssue, openForm, rememberExport, withFormat,
  type ExportForm, type ExportFormat, type ExportSummary,
} from './export_form'

export type Feedback = { stage: 'idle' } | { stage: 'busy' } | { stage: 'success'; summary: ExportSummary } | { stage: 'error'; message: string }

interface Deps {
  api: StudioApiLike
  project: { song: string; root: string }
  screen: ScreenState
  run: <T>(task: () => Promise<T>) => Promise<T | undefined>
  setMessage: (text: string) => void
}

export function createExport(d: Deps) {
  const dialogOpen = ref(false)
  const form = ref<ExportForm | null>(null)
  const feedback = ref<Feedback>({ stage: 'idle' })
  const pickerOpen = ref(false)
  const pickedFolder = ref<string | null>(null)
  let counter = 0
  let checkedKey = ''
  const checkKey = (f: ExportForm) => JSON.stringify([f.name, f.folder, f.format, f.stems, f.passage, f.zone?.a, f.zone?.b])

  const busy = computed(() => feedback.value.stage === 'busy')
  const issue = computed(() => (form.value ? nameIssue(form.value.name) : null))
  const ready = computed(() => !!form.value && canSubmit(form.value, busy.value))

  async function check(): Promise<void> {
    const f = form.value
    if (!f || !dialogOpen.value) return
    checkedKey = checkKey(f)
    if (nameIssue(f.name) !== null) {
      f.conflict = []
      f.replace = false
      return
    }
    const mine = ++counter
    try {
      const answer = (await d.api.checkExport(d.project.song, checkQuery(f))) as { existing?: string[] }
      if (mine !== counter || !form.value) return
      form.value.conflict = Array.isArray(answer?.existing) ? answer.existing.map(String) : []
      form.value.replace = false
    } catch {
      if (mine === counter && form.value) form.value.conflict = []
    }
  }

  watch(() => (form.value ? checkKey(form.value) : ''), (key) => {
    if (key && key !== checkedKey) void check()
  })

  function open(format: ExportFormat): void {
    if (!d.project.song) return
    form.value = openForm(d.project.song, d.project.root, format, d.screen.loopZone ? { ...d.screen.loopZone } : null)
    feedback.value = { stage: 'idle' }
    pickerOpen.value = false
    dialogOpen.value = true
    void check()
  }

  function update(patch: Partial<ExportForm>): void {
    if (!form.value || busy.value) return
    const formatChanged = patch.format !== undefined && patch.format !== form.value.format
    const next = { ...form.value, ...patch }
    form.value = formatChanged ? withFormat(next, next.format) : next
  }

  async function submit(): Promise<void> {
    const f = form.value
    if (!f || busy.value || !dialogOpen.value || !canSubmit(f, false)) return
    counter++
    feedback.value = { stage: 'busy' }
    d.setMessage(translate('app.exporting'))
    try {
      const answer = (await d.api.exportMix(d.project.song, exportBody(f))) as Record<string, unknown>
      d.setMessage('')
      rememberExport(d.project.song, f.name, f.folder)
      dialogOpen.value = false
      feedback.value = { stage: 'success', summary: exportSummary(answer ?? {}) }
    } catch (failure) {
      d.setMessage('')
      if (isApiError(failure, 'write.exists')) {
        const path = conflictPath(failure)
        if (path) f.conflict = [path]
        f.replace = false
        feedback.value = { stage: 'idle' }
        form.value = { ...f }
      } else {
        feedback.value = { stage: 'error', message: errorMessage(failure) }
      }
    }
  }

  function cancel(): void {
    if (busy.value) return
    counter++
    dialogOpen.value = false
    feedback.value = { stage: 'idle' }
  }

  function closeFeedback(): void {
    feedback.value = { stage: 'idle' }
  }

  async function openFolder(): Promise<void> {
    const f = feedback.value
    if (f.stage !== 'success') return
    try {
      await d.api.openFolder(f.summary.folder)
    } catch (failure) {
      errorToast(errorMessage(failure))
    }
  }

  function browse(): void {
    pickerOpen.value = true
  }
  function choose(folder: string): void {
    pickedFolder.value = folder
    update({ folder })
    pickerOpen.value = false
  }
  function closePicker(): void {
    pickerOpen.value = false
  }

  return { dialogOpen, form, feedback, busy, issue, ready, pickerOpen, pickedFolder, open, update, submit, cancel, closeFeedback, openFolder, browse, choose, closePicker, check }
}

export type Exporter = ReturnType<typeof createExport>
