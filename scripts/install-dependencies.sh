#!/usr/bin/env bash
# Installs the Debian 12 packages a command needs (scripts/packages.txt), and nothing when they are all there.
#   install-dependencies.sh demo   what scripts/demo.sh builds and runs, and the README's install and packages
#   install-dependencies.sh test   everything the tests need (scripts/test-all.sh), the demo's packages included
#   install-dependencies.sh --list demo|test   prints the packages, one a line
# Before it asks for root (sudo) it says which packages are missing and, where apt knows them already, how many
# packages that makes and how much is downloaded and installed; apt's own progress is shown.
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
add_i386=false
if [[ " ${missing[*]} " == *" wine32 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_i386=true
  echo "wine32 needs the i386 architecture, which will be added (dpkg --add-architecture i386)."
fi
# What apt would install with them, from the package lists it has now (no root needed to ask).
plan=""
if ! $add_i386; then
  plan=$({ LC_ALL=C apt-get install --assume-no -o Debug::NoLocking=1 "${missing[@]}" 2>&1 </dev/null || true; } |
         grep -E 'newly installed|^Need to get|^After this operation' || true)
fi
if [ -n "$plan" ]; then
  echo "$plan"
else
  echo "apt says how much that is once its package lists are up to date (below)."
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
  echo "Installing them needs root: sudo may ask for your password."
fi
if $add_i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
