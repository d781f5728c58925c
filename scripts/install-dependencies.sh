#!/usr/bin/env bash
# Installs the Debian 12 packages a command needs (scripts/packages.txt), and nothing when they are all there.
#   install-dependencies.sh demo   what scripts/demo.sh builds and runs, and docs/install.md's install and packages
#   install-dependencies.sh test   everything the tests need (scripts/test-all.sh), the demo's packages included
#   install-dependencies.sh --list demo|test   prints the packages, one a line
# Before it asks for root (sudo) it says which packages are missing, how many packages apt installs with them and
# how much it downloads and installs; apt's own progress is shown. The demo's packages come without the packages
# they only recommend.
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

# wireshark-common (tshark) asks whether normal users may capture; the tests only read files: no.
preseed_tshark() {
  if [[ " ${missing[*]} " == *" tshark "* ]]; then
    echo "wireshark-common wireshark-common/install-setuid boolean false" | "$@" debconf-set-selections
  fi
}

if [ "$(id -u)" -eq 0 ]; then
  if $add_i386; then
    dpkg --add-architecture i386
  fi
  apt-get update
  plan
  preseed_tshark env
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${install_options[@]}" "${missing[@]}"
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
sudo apt-get update
preseed_tshark sudo
sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${install_options[@]}" "${missing[@]}"
