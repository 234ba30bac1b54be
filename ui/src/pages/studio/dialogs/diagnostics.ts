// The diagnostic report: its options, the latest report only, and what is done with it (copy,
// zip download, a pre-filled issue on the maker's tracker, or sending through the backend).
import { reactive } from 'vue'
import { errorMessage } from '@/shared/i18n/i18n'

export const DIAGNOSTIC_OPTIONS = ['include_session', 'include_performance', 'include_logs', 'include_trace', 'include_mcp'] as const
export type DiagnosticOption = (typeof DIAGNOSTIC_OPTIONS)[number]
export type DiagnosticOptions = Record<DiagnosticOption, boolean>
export const diagnosticDefaults = (): DiagnosticOptions => ({
  include_logs: true, include_trace: false, include_session: true, include_performance: true, include_mcp: false,
})

export const ISSUE_TITLE = '%5BDiagnostic%5D%20Probl%C3%A8me'
export const ISSUE_BODY_LIMIT = 6000
const ISSUE_FOOTER = '_Le paquet complet (.zip) est joint manuellement si nécessaire._'

/** The tracker's new-issue address, fixed when the pages are built; empty turns the issue button off. */
export const TRACKER_URL: string = (import.meta.env.VITE_CORVANE_TRACKER_URL as string | undefined) ?? ''

/** The new-issue address: the first 6000 code points of the report, an empty line and the footer. */
export function issueUrl(tracker: string, report: string): string {
  const body = `${[...report].slice(0, ISSUE_BODY_LIMIT).join('')}\n\n${ISSUE_FOOTER}`
  const join = tracker.includes('?') ? '&' : '?'
  return `${tracker}${join}title=${ISSUE_TITLE}&body=${encodeURIComponent(body)}`
}

export interface DiagnosticsApi {
  diagnosticsReport(options: Record<string, unknown>): Promise<Record<string, unknown>>
  diagnosticsArchive(options: Record<string, unknown>): Promise<Blob>
  diagnosticsSend(options: Record<string, unknown>): Promise<Record<string, unknown>>
}
export interface Platform {
  copy(text: string): Promise<void>
  download(blob: Blob, name: string): void
  open(url: string): void
}

export const browserPlatform: Platform = {
  copy: (text) => navigator.clipboard.writeText(text),
  download(blob, name) {
    const url = URL.createObjectURL(blob)
    const a = document.createElement('a')
    a.href = url
    a.download = name
    document.body.appendChild(a)
    a.click()
    a.remove()
    setTimeout(() => URL.revokeObjectURL(url), 1000)
  },
  open: (url) => { window.open(url, '_blank', 'noopener,noreferrer') },
}

export function createDiagnostics(api: DiagnosticsApi, platform: Platform = browserPlatform, tracker = TRACKER_URL) {
  const state = reactive({
    visible: false, options: diagnosticDefaults(), report: null as { text: string; [k: string]: unknown } | null,
    sent: null as { issue_url?: string; issue_number?: number } | null,
    loading: false, sending: false, error: '', status: '' as '' | 'copied' | 'exported' | 'sent', tracker,
  })
  let counter = 0
  const fail = (failure: unknown) => { state.error = errorMessage(failure) || String(failure) }

  async function refresh(): Promise<void> {
    const asked = ++counter
    state.loading = true
    state.error = ''
    state.sent = null
    try {
      const answer = await api.diagnosticsReport({ ...state.options })
      if (asked !== counter) return
      state.report = { ...answer, text: String(answer.text ?? '') }
    } catch (failure) {
      if (asked !== counter) return
      state.report = null
      fail(failure)
    } finally {
      if (asked === counter) state.loading = false
    }
  }
  async function open(): Promise<void> {
    state.visible = true
    state.status = ''
    await refresh()
  }
  const close = () => { state.visible = false }
  async function toggle(option: DiagnosticOption, on: boolean): Promise<void> {
    state.options[option] = on
    state.status = ''
    await refresh()
  }
  async function copy(): Promise<void> {
    if (!state.report) return
    try {
      await platform.copy(state.report.text)
      state.status = 'copied'
    } catch (failure) {
      fail(failure)
    }
  }
  async function exportZip(): Promise<void> {
    if (!state.report) return
    try {
      platform.download(await api.diagnosticsArchive({ ...state.options }), 'corvane-diagnostic.zip')
      state.status = 'exported'
    } catch (failure) {
      fail(failure)
    }
  }
  function openGithubIssue(): void {
    if (!state.report || !state.tracker) return
    platform.open(issueUrl(state.tracker, state.report.text))
  }
  async function send(): Promise<void> {
    if (!state.report || state.sending) return
    state.sending = true
    state.status = ''
    state.error = ''
    try {
      state.sent = (await api.diagnosticsSend({ ...state.options })) as never
      state.status = 'sent'
    } catch (failure) {
      fail(failure)
    } finally {
      state.sending = false
    }
  }
  return { state, open, close, refresh, toggle, copy, exportZip, openGithubIssue, send }
}

export type Diagnostics = ReturnType<typeof createDiagnostics>
