#!/bin/sh
# The wineserver that wine starts when none is running, with no terminal and
# no output of the program that started it (see wine_env in scripts/wine.sh).
exec /usr/lib/wine/wineserver "$@" </dev/null >/dev/null 2>&1
