#!/usr/bin/env bash
# Writes the demo song's takes into the given studio folder with sox: an
# eight-bar loop at 110 BPM (A minor, F, C, G) for drums, bass and a pad.
set -euo pipefail
studio="$1"
rate=48000
beat=0.5454545   # 60 / 110
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tone() { sox -n -r "$rate" -c 1 -b 16 "$@"; }

# Drums: a kick on every beat, a noise snare on two and four.
tone "$work/kick.wav" synth 0.18 sine 160:45 fade q 0.002 0.18 0.12 gain -3 pad 0 0.3654545
tone "$work/snare.wav" synth 0.16 noise lowpass 5000 highpass 400 fade q 0.001 0.16 0.14 gain -9 pad 0 0.3854545
sox -m "$work/kick.wav" "$work/snare.wav" "$work/both.wav"
sox "$work/kick.wav" "$work/both.wav" "$work/kick.wav" "$work/both.wav" "$work/bar.wav"
bars=()
for _ in 1 2 3 4 5 6 7 8; do bars+=("$work/bar.wav"); done
mkdir -p "$studio/pistes/Batterie" "$studio/pistes/Basse" "$studio/pistes/Nappe"
sox "${bars[@]}" "$studio/pistes/Batterie/prise_1.wav"

# Bass and pad: one chord a bar.
roots=(110 87.31 130.81 98 110 87.31 130.81 98)
chords=("220 261.63 329.63" "174.61 220 261.63" "261.63 329.63 392" "196 246.94 293.66")
bass=() pad=()
for i in 0 1 2 3 4 5 6 7; do
  r="${roots[$i]}"
  tone "$work/b$i.wav" synth "$beat" pluck "$r" fade q 0.005 "$beat" 0.1 gain -4
  sox "$work/b$i.wav" "$work/b$i.wav" "$work/b$i.wav" "$work/b$i.wav" "$work/bass$i.wav"
  bass+=("$work/bass$i.wav")
  set -- ${chords[$((i % 4))]}
  sox -n -r "$rate" -c 3 -e floating-point -b 32 "$work/t$i.wav" synth 2.1818182 sine "$1" sine "$2" sine "$3" gain -12
  sox "$work/t$i.wav" -b 16 "$work/p$i.wav" remix 1-3 tremolo 5 20 fade q 0.2 2.1818182 0.3
  pad+=("$work/p$i.wav")
done
sox "${bass[@]}" "$studio/pistes/Basse/prise_1.wav"
sox "${pad[@]}" "$studio/pistes/Nappe/prise_1.wav"
