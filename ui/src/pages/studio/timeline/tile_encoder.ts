// Worker: turns a drawn lane tile into an image address, so that the encoding and the blob's
// registration stay off the page's thread.
// A module of its own scope.
export {}

type TileRequest = { id: number; bitmap: ImageBitmap } | { revoke: string }
const scope = self as unknown as { onmessage: ((event: MessageEvent<TileRequest>) => void) | null; postMessage(message: unknown): void }

scope.onmessage = (event) => {
  const request = event.data
  if ('revoke' in request) {
    URL.revokeObjectURL(request.revoke)
    return
  }
  const { id, bitmap } = request
  void (async () => {
    try {
      const surface = new OffscreenCanvas(bitmap.width, bitmap.height)
      surface.getContext('2d')!.drawImage(bitmap, 0, 0)
      const blob = await surface.convertToBlob({ type: 'image/png' })
      scope.postMessage({ id, url: URL.createObjectURL(blob) })
    } catch {
      scope.postMessage({ id, url: '' })
    } finally {
      bitmap.close()
    }
  })()
}
