#!/usr/bin/env bash
# Makes the demo song "Demo" under the given studio root when the root has
# none yet: session.json from here, the takes made by sox (make-takes.sh).
# The song is made beside its place and moved in whole.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
studio_root="$1"
song="$studio_root/Demo"
[ -e "$song" ] && exit 0
mkdir -p "$studio_root"
making="$(mktemp -d "$studio_root/.demo-XXXXXX")"
trap 'rm -rf "$making"' EXIT
mkdir -p "$making/studio"
cp "$here/studio/session.json" "$making/studio/"
if ! "$here/make-takes.sh" "$making/studio" 2>/dev/null; then
  echo "[demo] the demo song's takes could not be made with sox; it opens without them" >&2
fi
chmod 755 "$making"
mv -T "$making" "$song"
