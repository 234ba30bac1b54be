// Texts of audio file imports and file drops on the timeline.

const both = (fr: string, en: string) => ({ fr, en })

const texts: Record<string, { fr: string; en: string }> = {
  'app.importing': both('Import de « {file} »…', 'Importing “{file}”…'),
  'app.imported': both('« {file} » importé ({sr} Hz)', '“{file}” imported ({sr} Hz)'),
  'app.import_progress': both('Import de « {file} » : {percent} %', 'Importing “{file}”: {percent} %'),
  'import.too_large': both('« {file} » dépasse 4 Gio, la taille la plus grande qu’un import accepte', '“{file}” is over 4 GiB, the largest file an import takes'),
  'midi.drop_on_track': both('« {file} » ignoré : déposez les fichiers MIDI sur une piste d’instrument', '“{file}” skipped: drop MIDI files onto an instrument track'),
  'import.audio_unreadable': both('« {name} » n’est pas un fichier audio lisible ({detail})', '“{name}” is not a readable audio file ({detail})'),
}

export const importsFr: Record<string, string> = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.fr]))
export const importsEn: Record<string, string> = Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.en]))
