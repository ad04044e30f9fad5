#!/usr/bin/env bash
# Writes the onboarding music, "ff.mp3", from the small score below: a slow four-chord
# progression played as plucked arpeggios over a soft pad, long enough to play for the
# 90 seconds before onboarding fades it out and through the fade itself.
# Usage: make-onboarding-music.sh OUTPUT.mp3   (needs sox and lame)
set -euo pipefail
OUT=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

RATE=44100
NOTE=0.3         # seconds per arpeggio note
REPEATS=10       # times the progression is played
# Each chord: the pad's root and the eight notes of its arpeggio.
CHORDS=(
  "C3  C4 E4 G4 C5 G4 E4 G4 E4"
  "A2  A3 C4 E4 A4 E4 C4 E4 C4"
  "F2  F3 A3 C4 F4 C4 A3 C4 A3"
  "G2  G3 B3 D4 G4 D4 B3 D4 B3"
)

bars=()
for i in "${!CHORDS[@]}"; do
  read -r root notes <<<"${CHORDS[$i]}"
  notefiles=()
  j=0
  for n in $notes; do
    sox -n -r $RATE -c 1 "$WORK/n$i-$j.wav" synth $NOTE pluck "$n" fade q 0.005 $NOTE 0.08 vol 0.5
    notefiles+=("$WORK/n$i-$j.wav"); j=$((j + 1))
  done
  sox "${notefiles[@]}" "$WORK/arp$i.wav"
  bar_length=$(soxi -D "$WORK/arp$i.wav")
  sox -n -r $RATE -c 1 "$WORK/pad$i.wav" synth "$bar_length" sine "$root" sine "$root" \
    remix - vol 0.12 fade h 0.3 "$bar_length" 0.3
  sox -m "$WORK/arp$i.wav" "$WORK/pad$i.wav" "$WORK/bar$i.wav"
  bars+=("$WORK/bar$i.wav")
done

sequence=()
for ((r = 0; r < REPEATS; r++)); do sequence+=("${bars[@]}"); done
sox "${sequence[@]}" "$WORK/piece.wav" reverb 40 channels 2 norm -3
total=$(soxi -D "$WORK/piece.wav")
sox "$WORK/piece.wav" "$WORK/final.wav" fade t 1.5 "$total" 3
lame --quiet -b 96 "$WORK/final.wav" "$OUT"
