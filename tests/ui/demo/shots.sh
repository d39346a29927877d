#!/bin/bash
# Screenshots of the widget demo on a virtual screen: the phrase wheel with
# its open pick list and the edit-area dialog.
#   xvfb-run -a -s "-screen 0 1280x1024x24" bash tests/ui/demo/shots.sh build/tests/ui/demo/qz_widget_demo shots/
set -eu
demo="$1"
out="${2:-.}"
mkdir -p "$out"
shot() {  # shot <name> <demo arguments...>
  local name="$1"
  shift
  "$demo" "$@" --close-after=4000 &
  local pid=$!
  sleep 2.5
  import -window root "$out/$name.png"
  wait "$pid"
}
shot phrasewheel phrasewheel --type=s
shot editarea editarea
echo "written: $out/phrasewheel.png $out/editarea.png"
