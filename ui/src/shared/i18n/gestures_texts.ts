// Texts of the timeline's clip actions (quantise, stretch) and of automation writing.

const both = (fr: string, en: string) => ({ fr, en })

const texts: Record<string, { fr: string; en: string }> = {
  'app.quantizing': both('Quantification…', 'Quantizing…'),
  'app.quantized': both('Quantifié : {count} attaque(s) déplacée(s) {ms}', 'Quantized: {count} attack(s) moved {ms}'),
  'app.quantized_shift': both('(écart moyen {ms} ms)', '(mean shift {ms} ms)'),
  'app.stretching': both('Étirement du clip…', 'Stretching the clip…'),
  'app.clip_stretched': both('Clip étiré (Ctrl+Z pour annuler)', 'Clip stretched (Ctrl+Z to undo)'),
  'automation.mode': both('Mode d’automation', 'Automation mode'),
  'automation.read': both('Lecture', 'Read'),
  'automation.touch': both('Toucher', 'Touch'),
  'automation.latch': both('Verrou', 'Latch'),
  'automation.write_hint': both('Bouger pendant la lecture pour écrire la courbe', 'Move while playing to write the curve'),
}

export const gesturesFr: Record<string, string> = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.fr]))
export const gesturesEn: Record<string, string> = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.en]))
