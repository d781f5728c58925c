#!/usr/bin/env bash
# Runs a Windows program under Wine quietly: no debug chatter, no offer to install Mono or Gecko.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEPREFIX="${WINEPREFIX:-${HOME:-/tmp}/.wine-quorvin}"
exec wine "$@"
