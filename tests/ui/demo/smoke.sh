#!/bin/bash
# Starts every widget of the demo and lets it close itself; fails when one
# does not start, crashes or does not end. Skips without a display.
set -u
demo="$1"
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: skipped"
  exit 0
fi
export NO_AT_BRIDGE=1 GTK_A11Y=none
failed=0
for widget in $("$demo" --list); do
  if timeout 30 "$demo" "$widget" --type=s --close-after=400 >/dev/null 2>"/tmp/qz_widget_demo.$$.err"; then
    echo "ok   $widget"
  else
    echo "FAIL $widget (status $?)"
    cat "/tmp/qz_widget_demo.$$.err"
    failed=1
  fi
done
rm -f "/tmp/qz_widget_demo.$$.err"
exit $failed
