// Texts of the render jobs' outcomes: a second job refused, a cancelled or failed job.

const both = (fr: string, en: string) => ({ fr, en })

const texts: Record<string, { fr: string; en: string }> = {
  'render.busy': both('Un rendu est déjà en cours : attends qu’il se termine', 'A render is already running: wait until it ends'),
  'render.cancelled': both('Rendu annulé', 'Render cancelled'),
  'render.failed': both('Le rendu a échoué', 'The render failed'),
}

export const renderFr: Record<string, string> = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.fr]))
export const renderEn: Record<string, string> = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.en]))
