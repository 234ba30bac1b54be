// Files sent as they are, read from disk by the browser as they go (never whole in the page's
// memory), with the progress of their upload.
import type { FetchResult } from './client'
import { KEY_HEADER, pageKey } from './page_key'

export type UploadProgress = (sent: number, total: number) => void

/** POSTs the file's bytes with no content type of their own; the answer as the API client gives it. */
export function sendFile(url: string, file: Blob, progress?: UploadProgress): Promise<FetchResult> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', url)
    // XHR does not pass through keyedFetch: the page's key goes in its header here.
    const key = pageKey()
    if (key) xhr.setRequestHeader(KEY_HEADER, key)
    if (progress) xhr.upload.onprogress = (e) => progress(e.loaded, e.lengthComputable ? e.total : file.size)
    xhr.onerror = () => reject(new Error(xhr.statusText || 'network error'))
    xhr.onabort = () => reject(new Error('aborted'))
    xhr.onload = () => {
      const headers = new Headers()
      for (const line of xhr.getAllResponseHeaders().trim().split(/[\r\n]+/)) {
        const colon = line.indexOf(':')
        if (colon > 0) headers.append(line.slice(0, colon).trim(), line.slice(colon + 1).trim())
      }
      const response = new Response(null, { status: xhr.status, statusText: xhr.statusText, headers })
      let parsed: unknown
      try {
        parsed = xhr.responseText === '' ? undefined : JSON.parse(xhr.responseText)
      } catch {
        // A body that is no JSON.
      }
      resolve(response.ok ? { data: parsed, error: undefined, response } : { data: undefined, error: parsed, response })
    }
    xhr.send(file)
  })
}
