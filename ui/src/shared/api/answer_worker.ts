// Worker: downloads and decodes large answers off the page's thread and hands back their text.
import { readAnswer, type TextRequest } from './answer_text'

const scope = self as unknown as { onmessage: ((event: MessageEvent<TextRequest>) => void) | null; postMessage(message: unknown): void; location: { origin: string } }

scope.onmessage = (event) => {
  const { id } = event.data
  void readAnswer(event.data, fetch, scope.location.origin, () => scope.postMessage({ id, sent: true })).then((reply) => scope.postMessage(reply))
}
