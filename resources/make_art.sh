#!/usr/bin/env bash
# Draws the window's background picture and the program icon with ImageMagick.
# The outputs are committed; run this again only to change the art.
set -euo pipefail
cd "$(dirname "$0")"

font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
panel='rgb(237,237,237)'
frame='rgb(195,195,195)'
blue='rgb(33,115,198)'
# No time stamps, so that an unchanged picture gives the same bytes.
png_opts=(-define png:exclude-chunks=date,time,tIME,zTXt,tEXt -strip)

# Icon art, 64 x 64: a circular arrow on a blue disc.
convert -size 64x64 xc:none -antialias \
  -fill "${blue}" -stroke 'rgb(20,80,150)' -strokewidth 2 -draw 'circle 32,32 32,3' \
  -fill none -stroke white -strokewidth 6 -draw 'path "M 18,32 A 14,14 0 1,1 32,46"' \
  -stroke none -fill white -draw 'polygon 8,30 28,30 18,42' \
  -depth 8 "${png_opts[@]}" PNG32:mainicon.png
convert mainicon.png -define icon:auto-resize=64 -compress none mainicon.ico

# Background, 408 x 118, opaque RGBA.
convert -size 408x118 "xc:${panel}" +antialias \
  -fill none -stroke "${frame}" -strokewidth 1 -draw 'rectangle 0,0 407,117' \
  -stroke none -fill 'rgb(228,233,240)' -draw 'rectangle 1,1 406,31' \
  -fill 'rgb(214,221,232)' -draw 'line 1,32 406,32' \
  \( mainicon.png -resize 20x20 \) -geometry +8+6 -composite -antialias \
  -font "${font}" -pointsize 12 -fill 'rgb(55,55,55)' -annotate +33+21 'RER软件自动更新' \
  +antialias -stroke 'rgb(110,110,110)' -strokewidth 1 \
  -draw 'line 388,11 394,17' -draw 'line 389,11 395,17' \
  -draw 'line 394,11 388,17' -draw 'line 395,11 389,17' \
  -stroke none -fill "${blue}" -draw 'rectangle 31,43 35,51' -draw 'polygon 28,51 38,51 33,56' \
  -fill 'rgb(150,150,150)' -draw 'rectangle 27,58 39,59' \
  -stroke 'rgb(206,206,206)' -draw 'line 1,69 406,69' \
  -stroke 'rgb(252,252,252)' -draw 'line 1,70 406,70' \
  -stroke 'rgb(208,208,208)' -fill white -draw 'rectangle 21,81 374,101' \
  -alpha opaque -depth 8 -interlace none "${png_opts[@]}" PNG32:background.png

