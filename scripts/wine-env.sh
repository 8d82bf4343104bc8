# Sourced by scripts that run Windows programs under Wine: keeps Wine quiet and
# makes sure the prefix exists before the first program starts, so that no
# test pays for (or fails on) its creation.
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  (
    # Parallel test runs would otherwise all try to make it at once.
    command -v flock >/dev/null 2>&1 && flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # No Mono or Gecko installers: nothing here needs them.
      WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
      wineserver -w
    fi
  ) 9>"${TMPDIR:-/tmp}/wine-prefix-$(id -u).lock"
fi
