#!/bin/sh
# Installs the Tarvex agent with kestrun from an MDM, as root, and reports how the run ended.
# See docs/deploying.md. Plain POSIX sh: runs as macOS's /bin/sh (bash 3.2, dash or zsh).
#
# Jamf Pro hands a script the policy's parameters 4 to 11 ($1 to $3 are Jamf's own: the target
# volume, the computer name, the user name). With an MDM that passes none (Kandji, Intune), set the
# values in the block below instead. A parameter given and not empty wins over the value below.
#
#   $4   realm: dev, stage or prod                                  required
#   $5   organisation id, the value alone (42, not orgid=42)        required
#   $6   time limit for kestrun's run, in seconds; 0: none          empty: time_limit below
#   $7   package receipt id: Macs that have it are skipped          empty: never skip
#   $8   proxy URL, for networks with only a PAC file               empty: the Mac's proxy settings
#   $9, $10, $11   more key=value arguments, passed on unchanged    empty: none
#
# Exit status:
#   0      the agent was installed, or the receipt shows it is installed already
#   2      kestrun failed before or outside the stages below (the reason is on standard error)
#   10     the version query failed               11  the download failed
#   12     the package failed the signature check  13  the package installer failed
#   64     a missing or malformed parameter or setting
#   77     the binary, or a directory above it, is not root's alone: not run
#   124    the time limit ended the run
#   127    the binary is missing (after waiting binary_wait seconds for it)
#   128+n  stopped by signal n: 129 (HUP), 130 (INT), 143 (TERM)
# Everything written to standard error also goes, time-stamped, to log_file.

# Settings. The binary's path is set here only, never taken from the environment: this runs as root.
kestrun=/usr/local/libexec/kestrun      # where the package put kestrun-universal
realm=""                                # dev, stage or prod
orgid=""                                # the organisation id
time_limit=1800                         # seconds for kestrun's run; 0: none
receipt=""                              # e.g. com.example.tarvex.agent (the agent package's id)
proxy=""                                # e.g. http://proxy.example.com:3128
no_proxy=""                             # hosts reached directly, e.g. .corp.example.com
log_file=/Library/Logs/kestrun-mdm.log  # appended to on every run; empty: none
binary_wait=300                         # seconds to wait for the binary to appear
random_delay=0                          # at most this many seconds of waiting first; 0: none

set -u
umask 022
me="kestrun-mdm"
# The system's tools first, whatever PATH the MDM gives.
PATH=/usr/bin:/bin:/usr/sbin:/sbin${PATH:+:$PATH}
export PATH

signal=0 signal_name="" sleeper="" pid="" watchdog="" filter="" workdir=""

say() {
    printf '%s\n' "$me: $*" >&2
}

# Standard error goes through a pipe to copy_lines, which passes it on and logs it; descriptor 3
# keeps the MDM's own standard error. Children that may outlive a step close descriptor 3, so
# that none of them holds the MDM's pipe open.
exec 3>&2

# log_line LINE: writes LINE to the MDM's standard error and, time-stamped, to the log file.
log_line() {
    printf '%s\n' "$1" >&3 2>/dev/null
    [ -z "$log_file" ] ||
        printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$log_file" 2>/dev/null
}

# stage_of MESSAGE: the stage that kestrun's failure report "panic: MESSAGE" comes from, told by
# the message and by the last progress line ($reached); nothing when it cannot be told.
stage_of() {
    case $reached:$1 in
        download-failed:*) printf '%s\n' download ;;
        install:"package "*" failed the signature check: "*) printf '%s\n' signature ;;
        install:*) printf '%s\n' installation ;;
        ":Unable to get last agent version: "* | ':Get "'* | ":invalid JSON"* | \
            ":json: cannot unmarshal "* | ":unexpected end of JSON input")
            printf '%s\n' query ;;
    esac
}

# copy_lines: logs standard input line by line and notes in $workdir/stage the stage of kestrun's
# failure report. It ignores the stop signals: it ends when the last writer has gone.
copy_lines() {
    trap '' HUP INT PIPE TERM
    reached=""
    [ -z "$log_file" ] ||
        printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "---- $me: run $$ ----" >>"$log_file"
    while IFS= read -r line || [ -n "$line" ]; do
        log_line "$line"
        case $line in
            "Downloading agent: "*) reached=download ;;
            "Error while downloading "* | "Error while creating "*) reached=download-failed ;;
            "Installing agent...") reached=install ;;
            "panic: "*) stage_of "${line#panic: }" >"$workdir/stage" ;;
        esac
    done
}

# reap PID: waits for the child PID to end, through any signal; its status in $reaped. The
# redirection keeps dash's "Terminated" and bash's "Killed" notes out of the log.
reap() {
    while :; do
        wait "$1" 2>/dev/null
        reaped=$?
        kill -0 "$1" 2>/dev/null || return 0
    done
}

# finish STATUS: closes the log pipe, turns kestrun's status 2 into its failed stage's status
# where the report shows the stage, and exits.
finish() {
    status=$1
    if [ -n "$filter" ]; then
        exec >&3 2>&3
        reap "$filter"
        stage=""
        [ ! -s "$workdir/stage" ] || read -r stage <"$workdir/stage"
        rm -rf "$workdir"
        if [ "$status" = 2 ] && [ -n "$stage" ]; then
            case $stage in
                query) status=10 what="the version query" ;;
                download) status=11 what="the download" ;;
                signature) status=12 what="the signature check" ;;
                installation) status=13 what="the installation" ;;
            esac
            log_line "$me: $what failed: exit status $status"
        fi
    fi
    exit "$status"
}

# The stop signals: the first is remembered and what runs is ended; the main line then stops.
# shellcheck disable=SC2317  # called from the traps
caught() {
    if [ "$signal" = 0 ]; then
        signal=$1 signal_name=$2
    fi
    [ -z "$sleeper" ] || kill -KILL "$sleeper" 2>/dev/null
    [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null
}
trap 'caught 1 HUP' HUP
trap 'caught 2 INT' INT
trap 'caught 15 TERM' TERM

# nap SECONDS: sleeps, unless a signal came; fails when one did. The sleep writes nowhere.
nap() {
    sleep "$1" >/dev/null 2>&1 3>&- &
    sleeper=$!
    [ "$signal" != 0 ] || wait "$sleeper"
    # The signal may have come before $sleeper was set. SIGKILL: a sleep not yet started is a
    # copy of this shell, with its trap.
    if [ "$signal" != 0 ]; then
        kill -KILL "$sleeper" 2>/dev/null
        wait "$sleeper" 2>/dev/null
    fi
    sleeper=""
    [ "$signal" = 0 ]
}

# stop: ends kestrun and the watchdog after a stop signal, and exits 128+n.
stop() {
    say "stopped by SIG$signal_name"
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null
        reap "$pid"
    fi
    if [ -n "$watchdog" ]; then
        kill -TERM "$watchdog" 2>/dev/null
        reap "$watchdog"
    fi
    finish $((128 + signal))
}

if [ -n "$log_file" ]; then
    mkdir -p "${log_file%/*}/" 2>/dev/null
    # Readable by root alone: the messages can hold the arguments.
    if ! (umask 077 && : >>"$log_file") 2>/dev/null; then
        say "cannot write to $log_file: going on without a log file"
        log_file=""
    fi
fi
if workdir=$(mktemp -d /tmp/kestrun-mdm.XXXXXX) && mkfifo "$workdir/lines"; then
    copy_lines <"$workdir/lines" &
    filter=$!
    exec 2>"$workdir/lines" >&2
else
    say "cannot make a pipe under /tmp: going on without a log file"
    [ -z "$workdir" ] || rm -rf "$workdir"
fi

[ -z "${4:-}" ] || realm=$4
[ -z "${5:-}" ] || orgid=$5
[ -z "${6:-}" ] || time_limit=$6
[ -z "${7:-}" ] || receipt=$7
[ -z "${8:-}" ] || proxy=$8
extra_9=${9:-} extra_10=${10:-} extra_11=${11:-}
set --
number=9
for argument in "$extra_9" "$extra_10" "$extra_11"; do
    case $argument in
        "") ;;
        *=*) set -- "$@" "$argument" ;;
        *)
            say "parameter $number '$argument' is not of the form key=value"
            finish 64
            ;;
    esac
    number=$((number + 1))
done

if [ -z "$realm" ] || [ -z "$orgid" ]; then
    say "the realm (parameter 4) and the organisation id (parameter 5) are required"
    finish 64
fi
case $realm$orgid in
    *=*)
        say "the realm (parameter 4) '$realm' and the organisation id (parameter 5) '$orgid'" \
            "must be the values alone (such as prod and 42), without 'realm=' or 'orgid='"
        finish 64
        ;;
esac
for setting in "time limit:$time_limit" "binary_wait:$binary_wait" "random_delay:$random_delay"; do
    case ${setting#*:} in
        0) ;;
        "" | *[!0-9]* | 0*)
            say "${setting%%:*} '${setting#*:}' is not a whole number of seconds (0: none)"
            finish 64
            ;;
    esac
done
case $kestrun in
    /*) ;;
    *)
        say "the binary's path '$kestrun' is not absolute"
        finish 64
        ;;
esac

if [ -n "$receipt" ] && /usr/sbin/pkgutil --pkg-info "$receipt" >/dev/null 2>&1; then
    say "$receipt is installed already: nothing to do"
    finish 0
fi

# A fleet's Macs run a policy at nearly the same time: spread their version queries.
if [ "$random_delay" != 0 ]; then
    delay=$(od -An -N4 -tu4 /dev/urandom | tr -cd 0-9)
    delay=$((${delay:-0} % (random_delay + 1)))
    say "waiting $delay s first (a random delay of at most $random_delay s)"
    nap "$delay" || stop
fi

# The MDM may run this before the binary's own package has landed.
if [ ! -e "$kestrun" ] && [ ! -L "$kestrun" ] && [ "$binary_wait" != 0 ]; then
    say "waiting up to $binary_wait s for $kestrun"
    waited=0
    while [ ! -e "$kestrun" ] && [ ! -L "$kestrun" ] && [ "$waited" -lt "$binary_wait" ]; do
        nap 1 || stop
        waited=$((waited + 1))
    done
fi
if [ ! -f "$kestrun" ] || [ ! -x "$kestrun" ]; then
    say "$kestrun is missing or not executable"
    finish 127
fi

# unsafe FILE: why root should not run FILE (not root's alone, or reached through a link), or
# nothing. Checks FILE and every directory above it, as the links in the path resolve.
unsafe() {
    if [ -L "$1" ]; then
        printf '%s\n' "$1 is a symbolic link"
        return
    fi
    path=$1
    up=$(cd -P -- "${1%/*}/" 2>/dev/null && pwd -P)
    if [ -z "$up" ]; then
        printf '%s\n' "the directory of $1 cannot be read"
        return
    fi
    while :; do
        if [ -z "$(find "$path" -prune -user 0 2>/dev/null)" ]; then
            printf '%s\n' "$path is not owned by root"
            return
        fi
        if [ -n "$(find "$path" -prune \( -perm -020 -o -perm -002 \) 2>/dev/null)" ]; then
            printf '%s\n' "$path is writable by group or others"
            return
        fi
        [ "$path" != / ] || return 0
        path=${up:-/} up=${up%/*}
    done
}
problem=$(unsafe "$kestrun")
if [ -n "$problem" ]; then
    say "refusing to run $kestrun as root: $problem"
    finish 77
fi

# An upper-case proxy variable wins over the Mac's own proxy settings, which kestrun exports in
# lower case; the package installer inherits both.
if [ -n "$proxy" ]; then
    HTTPS_PROXY=$proxy
    HTTP_PROXY=$proxy
    export HTTPS_PROXY HTTP_PROXY
fi
if [ -n "$no_proxy" ]; then
    NO_PROXY=$no_proxy
    export NO_PROXY
fi

[ "$signal" = 0 ] || stop
# The realm and the organisation last: kestrun keeps the later of two values for a key.
"$kestrun" "$@" "realm=$realm" "orgid=$orgid" 3>&- &
pid=$!
[ "$signal" = 0 ] || kill -TERM "$pid" 2>/dev/null

# The watchdog: macOS has no timeout(1). When the time is up it ends kestrun with SIGTERM (SIGKILL
# 10 s later if need be) and exits 124; when kestrun ends first, or it is told to stop (SIGTERM),
# it exits 0. It looks each second whether kestrun still runs: a SIGTERM that comes while the
# watchdog starts up can be lost. It signals kestrun alone: a package installation already
# started goes on to its end.
if [ "$time_limit" != 0 ]; then
    (
        trap 'signal=15; [ -z "$sleeper" ] || kill -KILL "$sleeper" 2>/dev/null' HUP INT TERM
        # watch SECONDS: waits that long while kestrun runs; fails when it ends first.
        watch() {
            left=$1
            while [ "$left" -gt 0 ]; do
                nap 1 && kill -0 "$pid" 2>/dev/null || return 1
                left=$((left - 1))
            done
        }
        watch "$time_limit" || exit 0
        say "time limit of $time_limit s reached: ending kestrun"
        kill -TERM "$pid" 2>/dev/null
        watch 10 || exit 124
        kill -KILL "$pid" 2>/dev/null
        exit 124
    ) </dev/null 3>&- &
    watchdog=$!
fi

reap "$pid"
status=$reaped pid=""
[ "$signal" = 0 ] || stop
if [ -n "$watchdog" ]; then
    kill -TERM "$watchdog" 2>/dev/null
    reap "$watchdog"
    [ "$reaped" != 124 ] || status=124
fi
[ "$signal" = 0 ] || stop
finish "$status"
