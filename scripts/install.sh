#!/usr/bin/env bash
# Installs the system packages, a virtual environment in .venv and the package with its test
# dependencies. mesa-vulkan-drivers brings lavapipe, a Vulkan device that runs on the CPU, so the
# GPU tests run on machines without a GPU.
# Safe to run again: it installs only what is missing and rebuilds incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential ccache pkg-config python3-venv python3-dev
  liberfa-dev libtbb-dev libfmt-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libeigen3-dev libgtest-dev
  mesa-vulkan-drivers clang-format)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
PY="${PYTHON:-python3}"
[ -x .venv/bin/python ] || "$PY" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q scikit-build-core cmake ninja numpy setuptools wheel
.venv/bin/python -m pip install -q --no-build-isolation ".[test]"
