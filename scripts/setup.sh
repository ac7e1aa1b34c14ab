#!/usr/bin/env bash
# Installs what building and testing need on Debian 12; quiet and quick when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang-format
  libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  bubblewrap iproute2 util-linux openssl curl time
  python3 python3-pytest python3-cryptography nghttp2-server
  clang libclang-rt-14-dev
  llvm shellcheck dash zsh procps
  yamllint  # make lint-workflow
  locales  # the sources localedef makes a Latin-1 locale from (EveryLocaleTest)
  original-awk  # macOS's awk, for the MDM wrapper's tests
  duktape-dev  # the PAC engine, compiled from its amalgamation into every build
)
# npm installs zig for the macOS builds (package.json); the machine's Node.js usually brings it.
command -v npm >/dev/null || packages+=(nodejs npm)

# One dpkg-query for them all (it names the ones it does not know on standard error, and fails).
declare -A installed=()
while read -r package want ok state; do
  [[ "$want $ok $state" == "install ok installed" ]] && installed[$package]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  [[ -n "${installed[$package]:-}" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
