// The key column that the focused track's header draws beside an open piano roll.
import { pianoKeysColumn } from '@/shared/music/piano_keys'

export const headerKeys = pianoKeysColumn()
