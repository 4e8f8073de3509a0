#!/usr/bin/env bash
# Synthesises the application's demo clips with sox: a few bars of
# 120 BPM music in A minor, 48 kHz 16-bit stereo FLAC (libsndfile reads it).
#
#   demo1.flac  drum pattern and bass line
#   demo2.flac  chords over the bass line
#   demo3.flac  drums, bass and chords
#
# Usage: make_demos.sh <out_dir>   (SOX may name the sox executable)
# The output is the same on every run (sox runs in repeatable mode).
set -euo pipefail

out=${1:?usage: make_demos.sh <out_dir>}
sox_bin=${SOX:-sox}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rate=48000
eighth=0.25  # seconds at 120 BPM
bars=4

sx() { "$sox_bin" -R -V1 "$@"; }
# tone <file> <seconds> <synth arguments...>: one mono sound at the clip's rate.
tone() {
  local file=$1 length=$2
  shift 2
  sx -n -r $rate -c 1 -b 32 -e floating-point "$tmp/$file.wav" synth "$length" "$@"
}
# mix <file> <inputs...>: the inputs summed at their own levels.
mix() {
  local file=$1
  shift
  local args=()
  for f in "$@"; do args+=(-v 1 "$tmp/$f.wav"); done
  sx -m "${args[@]}" "$tmp/$file.wav"
}
# join <file> <inputs...>: the inputs one after the other.
join() {
  local file=$1
  shift
  local args=()
  for f in "$@"; do args+=("$tmp/$f.wav"); done
  sx "${args[@]}" "$tmp/$file.wav"
}

# --- Drums: one eighth note each ---
tone kick $eighth sine 150-42 fade l 0.002 $eighth 0.22 gain -1
tone snare_noise $eighth whitenoise highpass 1200 lowpass 7000 fade l 0.001 $eighth 0.23 gain -6
tone snare_body $eighth sine 190-160 fade l 0.001 0.12 0.11 pad 0 0.13 gain -8
mix snare snare_noise snare_body
tone hat 0.06 whitenoise highpass 7000 fade l 0.001 0.06 0.055 pad 0 0.19 gain -14
tone rest $eighth sine 100 vol 0
mix kick_hat kick hat
mix snare_hat snare hat
# One bar: kick, hat, snare, hat, kick, kick, snare, hat (each with a hat).
join drum_bar kick_hat hat snare_hat hat kick_hat kick_hat snare_hat hat
join drums drum_bar drum_bar drum_bar drum_bar

# --- Bass line: plucked quarter notes, two bars per chord pair ---
# Am: A1 A1 C2 E2 | F: F1 F1 A1 C2 | C: C2 C2 E2 G2 | G: G1 G1 B1 D2
bass_notes=(55 55 65.41 82.41  43.65 43.65 55 65.41  65.41 65.41 82.41 98  49 49 61.74 73.42)
bass_parts=()
for i in "${!bass_notes[@]}"; do
  tone "bass$i" 0.5 pluck "${bass_notes[$i]}" lowpass 900 fade l 0.003 0.5 0.1 gain -4
  bass_parts+=("bass$i")
done
join bass "${bass_parts[@]}"

# --- Chords: one per bar, three voices each ---
chord() {  # chord <name> <f1> <f2> <f3>
  local name=$1
  tone "${name}_1" 2 triangle "$2"
  tone "${name}_2" 2 triangle "$3"
  tone "${name}_3" 2 triangle "$4"
  sx -m -v 1 "$tmp/${name}_1.wav" -v 1 "$tmp/${name}_2.wav" -v 1 "$tmp/${name}_3.wav" "$tmp/$name.wav" \
    lowpass 2500 tremolo 4 20 fade h 0.04 2 0.3 gain -14
}
chord chord_am 220 261.63 329.63
chord chord_f 174.61 220 261.63
chord chord_c 261.63 329.63 392
chord chord_g 196 246.94 293.66
join chords chord_am chord_f chord_c chord_g

# --- The clips: stereo, normalised to -3 dBFS ---
write() {  # write <n> <inputs...>
  local n=$1
  shift
  local args=()
  for f in "$@"; do args+=(-v 1 "$tmp/$f.wav"); done
  if [ $# -gt 1 ]; then
    sx -m "${args[@]}" -r $rate -b 16 -c 2 "$out/demo$n.flac" gain -n -3
  else
    sx "${args[@]}" -r $rate -b 16 -c 2 "$out/demo$n.flac" gain -n -3
  fi
}
write 1 drums bass
write 2 chords bass
write 3 drums bass chords
