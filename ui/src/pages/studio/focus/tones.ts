// Colours of the warp rail's tones.
export const TONE_COLOURS: Record<string, string> = {
  detected: 'var(--muted-foreground)',
  moved: 'var(--primary)',
  added: 'var(--success)',
  aside: 'var(--muted-foreground)',
  chosen: 'var(--ring)',
  limit: 'var(--destructive, #d33)',
}
