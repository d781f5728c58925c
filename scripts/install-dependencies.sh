#!/usr/bin/env bash
# Installs the Debian 12 packages a command needs (scripts/packages.txt), and nothing when they are all there.
#   install-dependencies.sh demo   what scripts/demo.sh builds and runs, and docs/install.md's install and packages
#   install-dependencies.sh test   everything the tests need (scripts/test-all.sh), the demo's packages included
#   install-dependencies.sh --list demo|test   prints the packages, one a line
# Before it asks for root (sudo) it says which packages are missing, how many packages apt installs with them and
# how much it downloads and installs; apt's own progress is shown. The demo's packages come without the packages
# they only recommend. When another apt, dpkg or debconf runs (a fresh cloud machine's unattended upgrades, a second
# terminal), each step waits for the lock it needs, saying so, for up to 15 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
command=${1:-test}
case "$command" in
  demo | test) ;;
  *) echo "usage: $0 [--list] demo|test" >&2; exit 2 ;;
esac

packages=()
while read -r package needed_by _; do
  case "$package" in '' | '#'*) continue ;; esac
  if [ "$command" = test ] || [ "$needed_by" = "$command" ]; then
    packages+=("$package")
  fi
done < scripts/packages.txt
if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

lock_wait=900  # seconds to wait for another apt, dpkg or debconf
# apt-get install waits for dpkg's lock itself ("Waiting for cache lock: ... held by process N (name)").
apt_lock=(-o "DPkg::Lock::Timeout=$lock_wait")
# What does not wait (apt-get update for the package lists' lock, debconf-set-selections for debconf's database)
# is run again every second while it fails on a lock that another process holds; it says so once.
patiently() {  # patiently WHAT COMMAND...
  local what=$1 log said=false deadline=$((SECONDS + lock_wait))
  shift
  log=$(mktemp)
  while ! "$@" >"$log" 2>&1; do
    if ! grep -qE 'Could not get lock|is locked by another process' "$log" || [ $SECONDS -ge $deadline ]; then
      cat "$log"
      rm -f "$log"
      return 1
    fi
    $said || echo "Waiting for $what, which another apt, dpkg or debconf holds ($(grep -m 1 -oE 'held by process [0-9]+( \([^)]*\))?|is locked by another process' "$log"))..."
    said=true
    sleep 1
  done
  cat "$log"
  rm -f "$log"
}

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "The $command command needs these packages, which are not installed: ${missing[*]}"
apt_options=(-o Debug::NoLocking=1)  # asking apt what it would do needs no root
install_options=()
[ "$command" = demo ] && install_options=(--no-install-recommends)
add_i386=false
if [[ " ${missing[*]} " == *" wine32 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_i386=true
  apt_options+=(-o APT::Architectures::=amd64 -o APT::Architectures::=i386)
  echo "wine32 needs the i386 architecture, which will be added (dpkg --add-architecture i386)."
fi
plan() {  # how many packages apt would install with them, and how much it downloads and installs
  { LC_ALL=C apt-get install --assume-no "${install_options[@]}" "${apt_options[@]}" "${missing[@]}" 2>&1 </dev/null || true; } |
    grep -E 'newly installed|^Need to get|^After this operation' || true
}

# wireshark-common (tshark) asks whether normal users may capture; the tests only read files: no. Preseeded once
# debconf's database is free.
preseed_tshark() {  # preseed_tshark [sudo]
  if [[ " ${missing[*]} " == *" tshark "* ]]; then
    local answers
    answers=$(mktemp)
    chmod 644 "$answers"
    echo "wireshark-common wireshark-common/install-setuid boolean false" >"$answers"
    patiently "debconf's database" "$@" debconf-set-selections "$answers"
    rm -f "$answers"
  fi
}

if [ "$(id -u)" -eq 0 ]; then
  if $add_i386; then
    dpkg --add-architecture i386
  fi
  patiently "apt's package lists" apt-get update
  plan
  preseed_tshark
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${apt_lock[@]}" "${install_options[@]}" "${missing[@]}"
  exit 0
fi

# A normal user: say what will be installed, and how much, before sudo asks for a password. Where the system's
# package lists are missing or lack the i386 architecture, apt's lists are fetched into a temporary folder.
summary=""
$add_i386 || summary=$(plan)
if [ -z "$summary" ]; then
  lists=$(mktemp -d)
  trap 'rm -rf "$lists"' EXIT
  mkdir -p "$lists/lists/partial" "$lists/cache/archives/partial"
  apt_options+=(-o "Dir::State::Lists=$lists/lists" -o "Dir::Cache=$lists/cache")
  echo "Fetching apt's package lists into a temporary folder, to tell how much that is:"
  apt-get -q "${apt_options[@]}" update | tail -n 1 || true
  summary=$(plan)
fi
echo "${summary:-apt cannot tell how much that is yet; it says so below.}"
echo "Installing them needs root: sudo may ask for your password."
if $add_i386; then
  sudo dpkg --add-architecture i386
fi
patiently "apt's package lists" sudo apt-get update
preseed_tshark sudo
sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${apt_lock[@]}" "${install_options[@]}" "${missing[@]}"
