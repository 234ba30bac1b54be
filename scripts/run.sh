#!/usr/bin/env bash
# Sets up, builds and starts the studio. With a display that is the desktop
# shell, corvane. Without one it starts the studio backend and the engine,
# which serves the web pages, and prints the page's address with its key;
# Ctrl-C stops both. The studio folder is build/studio-root (or CORVANE_ROOT),
# holding the demo song, made on the first run and kept between runs.
# CORVANE_RUN_BUILT=1 starts an already built tree (CORVANE_BUILD_DIR, else
# build/) without setting up or building.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if [ "${CORVANE_RUN_BUILT:-}" = 1 ]; then
  build="${CORVANE_BUILD_DIR:-$build}"
else
  "$root/scripts/setup.sh" >&2
  "$root/scripts/build.sh" >&2
fi
corvane="$build/engine/src/entrypoints/engine/corvane"

studio_root="${CORVANE_ROOT:-$build/studio-root}"
"$root/scripts/demo-song/make.sh" "$studio_root"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  CORVANE_ROOT="$studio_root" exec "$corvane" "$@"
fi
ui_dist="$build/ui/dist"
if [ ! -f "$ui_dist/index.html" ]; then
  echo "[run] $ui_dist is missing: the web pages were not built (see the build's warnings)" >&2
  exit 1
fi

backend_port="${CORVANE_BACKEND_PORT:-47617}"
discovery="$build/run/engine.json"
mkdir -p "$(dirname "$discovery")"
rm -f "$discovery"
# The phone companion's pairing record, written by the backend when CORVANE_COMPANION_LISTEN is set.
companion="$(dirname "$discovery")/companion.json"
rm -f "$companion"

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop EXIT
trap 'exit 130' INT TERM

CORVANE_UI_PORT="$backend_port" CORVANE_ROOT="$studio_root" CORVANE_ENGINE_DISCOVERY="$discovery" \
  CORVANE_PLEVIK="$build/engine/src/bin/plevik/plevik" CORVANE_UI_FOLDER="$ui_dist" \
  "$build/engine/src/bin/backend/corvane-backend" &
pids+=($!)
CORVANE_ENGINE_DISCOVERY="$discovery" CORVANE_ENGINE_ROOT="$studio_root" CORVANE_ENGINE_UI_DIR="$ui_dist" \
  CORVANE_SIDECAR_URL="http://127.0.0.1:$backend_port" \
  "$corvane" --engine &
engine_pid=$!
pids+=("$engine_pid")

# The engine publishes its port and token; the page's key is derived from the token. It goes in
# the address's fragment, which the browser sends to no server; the page keeps it for its tab.
address() {
  node -e '
    const { createHmac } = require("node:crypto")
    const { port, token } = JSON.parse(require("node:fs").readFileSync(process.argv[1], "utf8"))
    if (typeof port !== "number" || typeof token !== "string") process.exit(1)
    const key = createHmac("sha256", token).update("corvane browser").digest("hex")
    console.log(`http://127.0.0.1:${port}/#key=${key}`)
  ' "$discovery" 2>/dev/null
}
url=""
for _ in $(seq 1 200); do
  if [ -s "$discovery" ] && url="$(address)"; then break; fi
  if ! kill -0 "$engine_pid" 2>/dev/null; then
    echo "[run] the engine ended before publishing its port" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "[run] the engine published no port within 20 s" >&2
  exit 1
fi
echo "[run] studio folder: $studio_root" >&2
echo "[run] open: $url" >&2
if [ -n "${CORVANE_COMPANION_LISTEN:-}" ]; then
  phone=""
  for _ in $(seq 1 50); do
    phone="$(node -e 'console.log(JSON.parse(require("node:fs").readFileSync(process.argv[1], "utf8")).url)' "$companion" 2>/dev/null)" && break
    sleep 0.1
  done
  echo "[run] phone companion (pairs one phone within 5 minutes; a new code: POST /api/companion/pairing): ${phone:-none, see the backend log}" >&2
fi
echo "$url"
wait "$engine_pid"
