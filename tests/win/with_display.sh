#!/bin/sh
# Runs the command on the X display of the caller, or on a virtual display of its own when
# there is none (the Windows programs under Wine need one for their windows).
if [ -n "$DISPLAY" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
