// The studio backend routes that studioApi calls: path parameters typed, bodies and answers loose.
import type { paths as corePaths } from './paths'

type Loose = Record<string, unknown>
type Json<T> = { content: { 'application/json': T } }
type Answers = { 200: Json<unknown>; default: Json<{ error?: string; code?: string; params?: Loose }> }
type Params<P> = [P] extends [never]
  ? { query?: Loose; header?: never; path?: never; cookie?: never }
  : { query?: Loose; header?: never; path: P; cookie?: never }
type Read<P> = { parameters: Params<P>; requestBody?: never; responses: Answers }
type Write<P> = { parameters: Params<P>; requestBody?: Json<unknown>; responses: Answers }

export interface studioPaths {
  '/api/config': { parameters: Params<never>; get: Read<never> }
  '/api/ui/state': { parameters: Params<never>; get: Read<never>; post: Write<never> }
  '/api/fs/open-folder': { parameters: Params<never>; post: Write<never> }
  '/api/fs/folders': { parameters: Params<never>; get: Read<never> }
  '/api/fs/mkdir': { parameters: Params<never>; post: Write<never> }
  '/api/imports': { parameters: Params<never>; post: Write<never> }
  '/api/imports/{job}': { parameters: Params<{ job: string | number }>; get: Read<{ job: string | number }> }
  '/api/components': { parameters: Params<never>; get: Read<never> }
  '/api/components/{name}/install': { parameters: Params<{ name: string | number }>; post: Write<{ name: string | number }> }
  '/api/components/jobs/{job}': { parameters: Params<{ job: string | number }>; get: Read<{ job: string | number }> }
  '/api/plugins/rescan': { parameters: Params<never>; post: Write<never> }
  '/api/render/jobs/{job}': { parameters: Params<{ job: string | number }>; get: Read<{ job: string | number }> }
  '/api/render/jobs/{job}/cancel': { parameters: Params<{ job: string | number }>; post: Write<{ job: string | number }> }
  '/api/hardware/level': { parameters: Params<never>; post: Write<never> }
  '/api/hardware/calibrate': { parameters: Params<never>; post: Write<never> }
  '/api/presets/effects/{kind}': { parameters: Params<{ kind: string | number }>; get: Read<{ kind: string | number }> }
  '/api/presets/apply': { parameters: Params<never>; post: Write<never> }
  '/api/presets/save': { parameters: Params<never>; post: Write<never> }
  '/api/presets/rename': { parameters: Params<never>; patch: Write<never> }
  '/api/presets/effects/{kind}/{name}': { parameters: Params<{ kind: string | number; name: string | number }>; delete: Write<{ kind: string | number; name: string | number }> }
  '/api/presets/chains': { parameters: Params<never>; get: Read<never> }
  '/api/presets/chains/save': { parameters: Params<never>; post: Write<never> }
  '/api/presets/chains/apply': { parameters: Params<never>; post: Write<never> }
  '/api/presets/chains/{name}': { parameters: Params<{ name: string | number }>; delete: Write<{ name: string | number }> }
  '/api/session/{song}/peaks': { parameters: Params<{ song: string | number }>; get: Read<{ song: string | number }> }
  '/api/session/{song}/previews': { parameters: Params<{ song: string | number }>; get: Read<{ song: string | number }> }
  '/api/session/{song}/plugins': { parameters: Params<{ song: string | number }>; get: Read<{ song: string | number }> }
  '/api/session/{song}/inserts/live': { parameters: Params<{ song: string | number }>; get: Read<{ song: string | number }> }
  '/api/session/{song}/instrument/kits': { parameters: Params<{ song: string | number }>; get: Read<{ song: string | number }> }
  '/api/session/{song}/mix/meters': { parameters: Params<{ song: string | number }>; get: Read<{ song: string | number }> }
  '/api/session/{song}/mix/meters/reset': { parameters: Params<{ song: string | number }>; post: Write<{ song: string | number }> }
  '/api/session/{song}/export': { parameters: Params<{ song: string | number }>; post: Write<{ song: string | number }> }
  '/api/session/{song}/export/check': { parameters: Params<{ song: string | number }>; get: Read<{ song: string | number }> }
  '/api/session/{song}/drums/generate': { parameters: Params<{ song: string | number }>; post: Write<{ song: string | number }> }
  '/api/session/{song}/track/{track}/bounce': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/freeze': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/normalize': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/cut': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/comping': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/to-midi': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/midi/preview': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/instrument/params': { parameters: Params<{ song: string | number; track: string | number }>; get: Read<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/instrument/live': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/instrument/editor': { parameters: Params<{ song: string | number; track: string | number }>; get: Read<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/instrument/preset': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/inserts': { parameters: Params<{ song: string | number; track: string | number }>; get: Read<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/inserts/live': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/inserts/live-bypass': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/inserts/compare': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/inserts/solo-band': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/inserts/spectrum/watch': { parameters: Params<{ song: string | number; track: string | number }>; post: Write<{ song: string | number; track: string | number }> }
  '/api/session/{song}/track/{track}/inserts/{insert_id}/spectrum': { parameters: Params<{ song: string | number; track: string | number; insert_id: string | number }>; get: Read<{ song: string | number; track: string | number; insert_id: string | number }> }
  '/api/session/{song}/track/{track}/inserts/{insert_id}/editor': { parameters: Params<{ song: string | number; track: string | number; insert_id: string | number }>; get: Read<{ song: string | number; track: string | number; insert_id: string | number }>; post: Write<{ song: string | number; track: string | number; insert_id: string | number }> }
  '/api/session/{song}/track/{track}/take/{take}/laps': { parameters: Params<{ song: string | number; track: string | number; take: string | number }>; get: Read<{ song: string | number; track: string | number; take: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/detail': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; get: Read<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/pitch': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; get: Read<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/pitch/arm': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/pitch/live': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/pitch/preview': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/pitch/apply': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/transform': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/comping': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/join': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/line/separate': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/line/analyse': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/line/isolate': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/line/transcribe': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/line/preview': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
  '/api/session/{song}/track/{track}/clip/{clip}/line/apply': { parameters: Params<{ song: string | number; track: string | number; clip: string | number }>; post: Write<{ song: string | number; track: string | number; clip: string | number }> }
}

export type apiPaths = corePaths & studioPaths
