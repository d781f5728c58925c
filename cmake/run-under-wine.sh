#!/usr/bin/env bash
# Runs a Windows program under Wine quietly: no debug chatter, no offer to install Mono or Gecko.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEPREFIX="${WINEPREFIX:-${HOME:-/tmp}/.wine-quorvin}"
# The prefix's Wine session (its server, and the services its first program starts) is begun here, with none of
# our output open, and lasts two seconds past its last program. Begun by the program itself, it would keep the
# program's output open until the session ended, and a caller that reads the output to its end (ctest listing a
# test program's cases) would wait for that, every program beginning a session of its own.
mkdir -p "$WINEPREFIX"
{
  flock 9
  if wineserver -p2 </dev/null >/dev/null 2>&1 9>&-; then  # 0: a new server; 2: one runs already
    wine wineboot.exe --init </dev/null >/dev/null 2>&1 9>&-
  fi
} 9>"$WINEPREFIX/.session.lock"
exec wine "$@"
