// Worker: turns a lane tile into an image address, so that the encoding and the blob's
// registration stay off the page's thread. A tile comes either drawn (a bitmap of the page's
// canvas) or as what to draw, which is then drawn here too and handed back as a bitmap as well.
import { drawLane, type LanePicture } from './lane_canvas'

type TileRequest =
  | { id: number; bitmap: ImageBitmap }
  | { id: number; picture: LanePicture; ratio: number; width: number; height: number }
  | { revoke: string }
const scope = self as unknown as { onmessage: ((event: MessageEvent<TileRequest>) => void) | null; postMessage(message: unknown, transfer?: Transferable[]): void }

async function encode(surface: OffscreenCanvas): Promise<string> {
  const blob = await surface.convertToBlob({ type: 'image/png' })
  return URL.createObjectURL(blob)
}

scope.onmessage = (event) => {
  const request = event.data
  if ('revoke' in request) {
    URL.revokeObjectURL(request.revoke)
    return
  }
  if ('picture' in request) {
    const { id, picture, ratio, width, height } = request
    void (async () => {
      try {
        const surface = new OffscreenCanvas(Math.ceil(width * ratio), Math.ceil(height * ratio))
        drawLane(surface.getContext('2d') as unknown as CanvasRenderingContext2D, picture, ratio)
        const url = await encode(surface)
        const bitmap = surface.transferToImageBitmap()
        scope.postMessage({ id, url, bitmap }, [bitmap])
      } catch {
        scope.postMessage({ id, url: '' })
      }
    })()
    return
  }
  const { id, bitmap } = request
  void (async () => {
    try {
      const surface = new OffscreenCanvas(bitmap.width, bitmap.height)
      surface.getContext('2d')!.drawImage(bitmap, 0, 0)
      scope.postMessage({ id, url: await encode(surface) })
    } catch {
      scope.postMessage({ id, url: '' })
    } finally {
      bitmap.close()
    }
  })()
}
