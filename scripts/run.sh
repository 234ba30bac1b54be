#!/usr/bin/env bash
# Sets up, builds and starts the studio's main program with its defaults.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "$root/build/engine/src/bin/plevik" --serve "$@"
