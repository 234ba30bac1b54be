// Texts of the lap picker, assisted comping and normalisation messages, and the refusals of lap, comping and join edits.

const both = (fr: string, en: string) => ({ fr, en })

const texts: Record<string, { fr: string; en: string }> = {
  'laps.title': both('Boucle m. {from} → {to} · {count} passages', 'Loop bars {from} → {to} · {count} laps'),
  'laps.lap': both('Passage {lap}', 'Lap {lap}'),
  'laps.deviation': both('écart {ms} ms ({pct} %)', 'off by {ms} ms ({pct}%)'),
  'laps.best_badge': both('meilleur', 'best'),
  'laps.best': both('Le passage le plus proche de la grille', 'The lap closest to the grid'),
  'laps.on_top': both('actuel', 'current'),
  'laps.use': both('Garder ce passage', 'Use this lap'),
  'laps.comping': both('Comparer par phrase…', 'Comp by phrase…'),
  'laps.keep_last': both('Garder le dernier', 'Keep the last one'),
  'app.comparing': both('Comparaison des prises…', 'Comparing the takes…'),
  'app.comparing_clip': both('Comparaison des prises sous le clip…', 'Comparing the takes under the clip…'),
  'app.single_take': both('{track} n’a qu’une prise : rien à comparer', '{track} has a single take: nothing to compare'),
  'app.comping_select_track': both('Choisis d’abord une piste', 'Select a track first'),
  'app.comping_select_zone': both('Choisis une zone à comparer (boucle ou sélection)', 'Choose a zone to compare (loop or selection)'),
  'app.comping_select_zone_takes': both('Choisis une zone, ou enregistre une boucle, pour comparer les prises', 'Choose a zone, or record a loop, to compare the takes'),
  'app.normalized_clips': both('{track} : {count} clip(s) à {lufs} LUFS ({gains})', '{track}: {count} clip(s) at {lufs} LUFS ({gains})'),
  'app.normalization_removed_clips': both('Normalisation retirée de {count} clip(s) de {track}', 'Normalization removed from {count} clip(s) of {track}'),
  'edit.not_a_loop': both('La prise {take} n’est pas une boucle', 'Take {take} is not a loop'),
  'edit.lap_unknown': both('Passage {lap} introuvable ({count} passages)', 'Lap {lap} not found ({count} laps)'),
  'edit.no_clip_right': both('Aucun clip à droite du clip {clip} de {track}', 'No clip to the right of clip {clip} of {track}'),
  'comp.no_take': both('Aucune prise à comparer dans cette zone', 'No take to compare in this zone'),
}

export const takesFr: Record<string, string> = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.fr]))
export const takesEn: Record<string, string> = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.en]))
