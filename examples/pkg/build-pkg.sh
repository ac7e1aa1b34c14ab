#!/bin/sh
# Builds the deployment package on a Mac: kestrun as /usr/local/libexec/kestrun, the wrapper as
# /usr/local/libexec/kestrun-mdm.sh and the LaunchDaemon as
# /Library/LaunchDaemons/com.tarvex.kestrun-mdm.plist, all root's, and the postinstall in
# scripts/ that loads the daemon at once. See docs/deploying.md, section 5.
#
#   examples/pkg/build-pkg.sh BINARY WRAPPER [VERSION [IDENTITY]]
#
# BINARY: kestrun-universal (or the file for the fleet's architecture). WRAPPER: a copy of
# examples/kestrun-mdm.sh with realm, orgid, receipt and daemon_label=com.tarvex.kestrun-mdm set
# in its block. VERSION: the package's version (default 1.0). IDENTITY: a "Developer ID
# Installer" identity to sign with (pkgbuild --sign); without it the package is unsigned, which
# an MDM may refuse. Writes kestrun-mdm-VERSION.pkg in the working directory.
set -eu
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH

if [ $# -lt 2 ] || [ $# -gt 4 ]; then
    printf '%s\n' "usage: $0 BINARY WRAPPER [VERSION [IDENTITY]]" >&2
    exit 64
fi
binary=$1 wrapper=$2 version=${3:-1.0} identity=${4:-}
label=com.tarvex.kestrun-mdm
here=$(cd -P -- "$(dirname -- "$0")" && pwd -P)

# The wrapper must know that a LaunchDaemon runs it, and what to run for.
for setting in realm orgid receipt daemon_label; do
    if ! grep -q "^$setting=[^\" ]" "$wrapper"; then
        printf '%s\n' "$wrapper: set $setting= in its block first" >&2
        exit 64
    fi
done
grep -q "^daemon_label=$label\( \|$\)" "$wrapper" || {
    printf '%s\n' "$wrapper: daemon_label must be $label, the plist's label" >&2
    exit 64
}

root=$(mktemp -d /tmp/kestrun-pkg.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/local/libexec" "$root/Library/LaunchDaemons"
cp "$binary" "$root/usr/local/libexec/kestrun"
cp "$wrapper" "$root/usr/local/libexec/kestrun-mdm.sh"
cp "$here/../$label.plist" "$root/Library/LaunchDaemons/$label.plist"
chmod 0755 "$root/usr/local/libexec/kestrun" "$root/usr/local/libexec/kestrun-mdm.sh"
chmod 0644 "$root/Library/LaunchDaemons/$label.plist"
# No quarantine or other attribute goes into the payload.
xattr -cr "$root"

# --ownership recommended: root's, whoever builds it.
set -- --root "$root" --identifier "$label" --version "$version" --install-location / \
    --ownership recommended --scripts "$here/scripts"
[ -z "$identity" ] || set -- "$@" --sign "$identity"
pkgbuild "$@" "kestrun-mdm-$version.pkg"
