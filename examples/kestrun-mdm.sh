#!/bin/sh
# Installs the Tarvex agent with kestrun from an MDM, as root, and passes on kestrun's exit status.
# See docs/deploying.md.
#
# Jamf Pro hands a script the policy's parameters 4 to 11 ($1 to $3 are Jamf's own: the target
# volume, the computer name, the user name). With an MDM that passes none (Kandji, Intune), set the
# values in the block below instead. A parameter given and not empty wins over the value below.
#
#   $4   realm: dev, stage or prod                                  required
#   $5   organisation id                                            required
#   $6   time limit for the whole run, in seconds                   empty: none
#   $7   package receipt id: Macs that have it are skipped          empty: never skip
#   $8   proxy URL, for networks with only a PAC file               empty: the Mac's proxy settings
#   $9, $10, $11   more key=value arguments, passed on unchanged    empty: none
#
# Exit status: kestrun's own (0 installed; 2 failed, the reason on standard error); 0 when the
# receipt shows the agent is already installed; 124 when the time limit ended the run; 64 for a
# missing or malformed parameter; 127 when the program is missing.

kestrun=${KESTRUN:-/usr/local/libexec/kestrun}  # where the package put kestrun-universal
realm=""       # dev, stage or prod
orgid=""       # the organisation id
time_limit=""  # seconds, e.g. 1800
receipt=""     # e.g. com.example.tarvex.agent (your package's identifier)
proxy=""       # e.g. http://proxy.example.com:3128

set -u
me="kestrun-mdm"

[ -n "${4:-}" ] && realm=$4
[ -n "${5:-}" ] && orgid=$5
[ -n "${6:-}" ] && time_limit=$6
[ -n "${7:-}" ] && receipt=$7
[ -n "${8:-}" ] && proxy=$8
extra_9=${9:-} extra_10=${10:-} extra_11=${11:-}
set --
for argument in "$extra_9" "$extra_10" "$extra_11"; do
    [ -n "$argument" ] && set -- "$@" "$argument"
done

# kestrun would accept an empty organisation id: refuse it here.
if [ -z "$realm" ] || [ -z "$orgid" ]; then
    echo "$me: the realm (parameter 4) and the organisation id (parameter 5) are required" >&2
    exit 64
fi
case $time_limit in
    "") ;;
    *[!0-9]* | 0*)
        echo "$me: time limit '$time_limit' is not a whole number of seconds above 0" >&2
        exit 64
        ;;
esac
if [ ! -x "$kestrun" ]; then
    echo "$me: $kestrun is missing or not executable" >&2
    exit 127
fi

if [ -n "$receipt" ] && /usr/sbin/pkgutil --pkg-info "$receipt" >/dev/null 2>&1; then
    echo "$me: $receipt is installed already: nothing to do"
    exit 0
fi

# An upper-case proxy variable wins over the Mac's own proxy settings, which kestrun exports in
# lower case; the package installer inherits both.
if [ -n "$proxy" ]; then
    HTTPS_PROXY=$proxy
    HTTP_PROXY=$proxy
    export HTTPS_PROXY HTTP_PROXY
fi
# The system's tools first, whatever PATH the MDM gives.
PATH=/usr/bin:/bin:/usr/sbin:/sbin${PATH:+:$PATH}
export PATH

"$kestrun" "realm=$realm" "orgid=$orgid" "$@" &
pid=$!

# The watchdog: macOS has no timeout(1). When the time is up it ends kestrun with SIGTERM (SIGKILL
# 10 s later if need be) and exits 124; told to stop (SIGTERM) before that, it exits 0. Its sleeps
# write nowhere, so none keeps the MDM's log pipe open, and each is ended with the watchdog.
watchdog=""
if [ -n "$time_limit" ]; then
    (
        stopped=0
        sleeper=""
        trap 'stopped=1; [ -n "$sleeper" ] && kill -KILL "$sleeper" 2>/dev/null' TERM
        # nap SECONDS: sleeps, unless told to stop; fails when told.
        nap() {
            sleep "$1" >/dev/null 2>&1 &
            sleeper=$!
            [ "$stopped" = 0 ] && wait "$sleeper"
            # The signal may have come before $sleeper was set. SIGKILL: a sleep not yet started
            # is a copy of this shell, with its trap.
            [ "$stopped" = 0 ] || kill -KILL "$sleeper" 2>/dev/null
            sleeper=""
            [ "$stopped" = 0 ]
        }
        nap "$time_limit" || exit 0
        echo "$me: time limit of $time_limit s reached: ending kestrun" >&2
        kill -TERM "$pid" 2>/dev/null
        nap 10 || exit 124
        kill -KILL "$pid" 2>/dev/null
        exit 124
    ) </dev/null &
    watchdog=$!
fi

wait "$pid"
status=$?
if [ -n "$watchdog" ]; then
    kill -TERM "$watchdog" 2>/dev/null
    wait "$watchdog"
    [ $? -eq 124 ] && status=124
fi
exit "$status"
