#!/usr/bin/env bash
# Sets up, builds and starts the studio's main program with its defaults.
# Until the engine exists that is the session editor in serve mode, working
# on a demo song copied to build/demo-song (kept between runs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" >&2
song="$root/build/demo-song"
if [ ! -f "$song/studio/session.json" ]; then
  mkdir -p "$song"
  cp -r "$root/scripts/demo-song/studio" "$song/"
fi
cat >&2 <<MSG
[run] plevik --serve: one edit request per line on standard input, one answer per line.
[run] demo song: $song/studio
[run] try: {"studio":"$song/studio","edit":{"family":"history","direction":"undo"}}
MSG
exec "$root/build/engine/src/bin/plevik/plevik" --serve "$@"
