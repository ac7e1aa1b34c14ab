#!/usr/bin/env bash
# stage.sh DIR: copies Debian's curl, zlib and nlohmann headers (and nlohmann's CMake package)
# and Duktape's amalgamation (its source and headers) into DIR, so the macOS builds can use
# them without adding the Linux /usr/include.
set -euo pipefail
dir=$1
curl_headers=$(dirname "$(dpkg -L libcurl4-openssl-dev | grep '/curl/curl\.h$')")
rm -rf "$dir.tmp"
mkdir -p "$dir.tmp/include" "$dir.tmp/share/cmake"
cp -R "$curl_headers" "$dir.tmp/include/curl"
# zlib.h and zconf.h: Debian keeps both in /usr/include, the same on every architecture.
cp /usr/include/zlib.h /usr/include/zconf.h "$dir.tmp/include/"
cp -R /usr/include/nlohmann "$dir.tmp/include/nlohmann"
cp -R /usr/share/cmake/nlohmann_json "$dir.tmp/share/cmake/nlohmann_json"
# Duktape: compiled from source into each slice (cmake/duktape.cmake), from its own directory.
mkdir -p "$dir.tmp/share/duktape"
cp /usr/share/duktape/duktape.c /usr/share/duktape/duktape.h /usr/share/duktape/duk_config.h \
  "$dir.tmp/share/duktape/"
rm -rf "$dir"
mv "$dir.tmp" "$dir"
