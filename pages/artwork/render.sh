#!/usr/bin/env bash
# Renders the artwork sources in this folder into ../public/assets/. The rendered files are
# committed, so a normal build needs none of these tools; run this only after changing a source.
# Needs Debian's librsvg2-bin, imagemagick, fonts-noto-cjk, espeak-ng, sox and lame.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/../public/assets"
mkdir -p "$out"

for tool in rsvg-convert convert espeak-ng sox soxi lame; do
  if ! command -v "$tool" >/dev/null; then
    echo "render: $tool is missing (apt-get install librsvg2-bin imagemagick fonts-noto-cjk" \
      "espeak-ng sox lame)" >&2
    exit 1
  fi
done
# ImageMagick's convert may be shadowed by a stand-in; use the real one when it exists.
convert_bin=convert
[[ -x /usr/bin/convert ]] && convert_bin=/usr/bin/convert

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

rsvg-convert -w 512 -h 512 "$here/icon.svg" -o "$out/icon.png"
rsvg-convert -w 463 -h 128 "$here/brand-lockup.svg" -o "$out/brand-lockup.png"
# The dark theme's header and sign-in card: the same lockup with a light wordmark.
sed 's/fill="#231314">Velmora/fill="#f5f1e8">Velmora/' "$here/brand-lockup.svg" >"$tmp/lockup-dark.svg"
rsvg-convert -w 463 -h 128 "$tmp/lockup-dark.svg" -o "$out/brand-lockup-dark.png"

# The splash window shows this at half size (720 x 402 logical pixels) on a 2x scale.
rsvg-convert -w 1440 -h 804 "$here/splash.svg" -o "$tmp/splash.png"
"$convert_bin" "$tmp/splash.png" -background '#fdfbf6' -flatten -strip -sampling-factor 4:2:0 \
  -quality 84 -interlace JPEG "$out/splash.jpg"

# Voice cues for new messages: a male and a female voice saying "you have new news".
cue_text="您有新的资讯"
voice_boy=(-v cmn+m3 -s 190 -p 40)
voice_girl=(-v cmn+f4 -s 190 -p 64)
for who in boy girl; do
  voice_var="voice_${who}[@]"
  espeak-ng "${!voice_var}" -w "$tmp/$who.wav" "$cue_text"
  # Trim the silence at both ends, normalise, soften the edges, leave a short tail.
  sox "$tmp/$who.wav" -r 22050 -c 1 "$tmp/$who-trim.wav" \
    silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse norm -1
  length="$(soxi -D "$tmp/$who-trim.wav")"
  sox "$tmp/$who-trim.wav" "$tmp/$who-cue.wav" fade t 0.01 "$length" 0.04 pad 0.05 0.1
  lame --quiet -m m -b 48 "$tmp/$who-cue.wav" "$out/newmessages$who.mp3"
done

ls -l "$out"
