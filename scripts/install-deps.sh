#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed once, only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  # The Debian packages: built by dpkg-buildpackage (dpkg-dev) with debhelper,
  # checked with lintian and readelf; systemd-analyze (systemd) verifies the
  # service unit, man-db finds the installed man pages.
  dpkg-dev debhelper lintian file binutils systemd man-db
  libczmq-dev libzmq3-dev
  libprotobuf-dev protobuf-compiler
  libspdlog-dev libfmt-dev
  # FFmpeg's libraries that the code includes; libavcodec brings the x264 and
  # libvpx encoders it drives.
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libopenh264-dev
  libx264-dev                 # the x264 layer (loaded at run time by X264Encoder)
  libseccomp-dev              # the workers' system-call filter
  libgtest-dev libgmock-dev
  openjdk-17-jdk-headless default-jdk-headless  # the latter: the packages' build dependency
  ffmpeg
  procps
  linux-perf                  # profiling the benchmarks (perf record -e cpu-clock -g)
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
