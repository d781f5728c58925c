#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and nothing when it is all there.
# Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config  # the Linux build
  googletest                        # GoogleTest sources, built with each preset's own compiler and flags
  libbenchmark-dev                  # Google Benchmark, for bench/
  libcli11-dev                      # CLI11, the command-line parser of the quorvin tool
  doxygen                           # the API reference from the headers, and its completeness test
  nlohmann-json3-dev                # nlohmann-json, the quorvin tool's JSON output
  libpng-dev                        # libpng, the quorvin tool's PNG screenshots (Linux)
  g++-mingw-w64-i686                # the 32-bit Windows cross build
  wine wine32                       # runs the Windows tests
  python3-pil                       # an independent BMP reader for the screenshot tests
  clang libclang-rt-14-dev          # libFuzzer and the sanitizer runtimes
  valgrind                          # memory checks
  python3-setuptools python3-wheel python3-build python3-venv  # building the Python package offline, a venv
  python3-pytest                    # the Python package's tests
  libusb-1.0-0-dev                  # libusb, under the USB device library (devices/usb/)
  umockdev libumockdev-dev          # emulated USB devices for the USB device library's tests (tests/usb/)
  libgtest-dev                      # the installed GoogleTest, used by the linux preset
  dpkg-dev fakeroot                 # CPack's Debian packages (dpkg-shlibdeps, dpkg-deb)
  lintian                           # checks the Debian packages
  llvm-14 lld-14                    # llvm-dlltool, llvm-lib, llvm-readobj and lld-link: the MSVC import library
  libboost1.81-dev                  # Boost.Beast and Asio (header-only): quorvin serve on Linux and Windows,
                                    #   and its tests' client (1.81: 1.74's Asio breaks in C++20)
  chromium chromium-driver          # the browser test of the panel (headless)
  python3-selenium                  # drives chromium for that test
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [[ " ${missing[*]} " == *" wine32 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
