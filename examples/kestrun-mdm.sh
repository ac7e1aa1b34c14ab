#!/bin/sh
# Installs the Tarvex agent with kestrun from an MDM, as root, and reports how the run ended: by
# its exit status, in its log file and in a result file that an inventory script reads
# (examples/inventory/). See docs/deploying.md. Plain POSIX sh: runs as macOS's /bin/sh (bash
# 3.2, dash or zsh).
#
# Jamf Pro hands a script the policy's parameters 4 to 11 ($1 to $3 are Jamf's own: the target
# volume, the computer name, the user name). With an MDM that passes none (Kandji, Intune), set the
# values in the block below instead. A parameter given and not empty wins over the value below.
#
#   $4   realm: dev, stage or prod                                  required
#   $5   organisation id, the value alone (42, not orgid=42)        required
#   $6   time limit for kestrun's run, in seconds; 0: none          empty: time_limit below
#   $7   package receipt id: Macs that have it are skipped          empty: receipt below
#   $8   proxy URL, wins over the Mac's proxy settings and PAC     empty: the Mac's proxy settings
#   $9, $10, $11   more key=value arguments, passed on unchanged    empty: none
#
# Exit status (docs/deploying.md, section 6, says what to do about each):
#   0    installed, or installed already (the receipt)
#   2    kestrun failed otherwise (arguments, configuration file; the reason is on standard error)
#   10   the version query failed for now: retry     11   the download failed for now: retry
#   12   the package failed the signature check      13   the package installer failed
#   14   a server's certificate was refused          15   the server refused the request (4xx)
#   16   the proxy asks for credentials (407)        17   the version service's reply is unusable
#   18   a captive portal answered: retry later      19   no room for the package under /tmp
#   20   kestrun crashed (SIGSEGV, SIGABRT, ...)     21   kestrun was ended by another's signal
#   22   the installation outlasted install_limit: the wrapper stopped waiting, it goes on
#   23   the package is larger than kestrun's limit: fix, a retry fails the same way
#   24   no connection where the Mac's proxy set-up (a PAC file, WPAD) is not one kestrun can use
#   64   a parameter or setting refused              75   another run is under way (the lock)
#   77   the binary, or a directory above it, is not root's alone: not run
#   124  the time limit ended the run before the installation started
#   126  the binary cannot run on this Mac           127  the binary is missing
#   128+n  the wrapper was stopped by signal n: 129 (HUP), 130 (INT), 143 (TERM)
# Everything written to standard error also goes, time-stamped, to log_file; every run rewrites
# status_file.

# Settings. The binary's path is set here only, never taken from the environment: this runs as root.
kestrun=/usr/local/libexec/kestrun           # where the package put kestrun-universal
realm=""                                     # dev, stage or prod
orgid=""                                     # the organisation id
time_limit=1800                              # seconds for kestrun's run up to the installation; 0: none
install_limit=1200                           # seconds more once the installation started; 0: none
receipt=""                                   # e.g. com.example.tarvex.agent (the agent package's id)
schedule=once                                # once, or recurring (runs again and again; needs receipt)
reinstall=no                                 # yes: on a recurring schedule, install on every run
proxy=""                                     # e.g. http://proxy.example.com:3128
no_proxy=""                                  # hosts reached directly, e.g. .corp.example.com
log_file=/Library/Logs/kestrun-mdm.log       # appended to on every run; empty: none
status_file=/Library/Logs/kestrun-mdm.status # the last run's result, rewritten by every run; empty: none
lock_dir=/var/run/kestrun-mdm.lock           # held while a run is under way
binary_wait=300                              # seconds to wait for the binary to appear
network_wait=120                             # seconds to wait for the version service's name; 0: none
random_delay=0                               # at most this many seconds of waiting first; 0: none
daemon_label=""                              # run by a LaunchDaemon with this label: removed once installed
fix_retry_hours=24                           # recurring: hours before a failure that needs a fix runs again; 0: always

set -u
umask 022
me="kestrun-mdm"
# The system's tools first, whatever PATH the MDM gives.
PATH=/usr/bin:/bin:/usr/sbin:/sbin${PATH:+:$PATH}
export PATH

signal=0 signal_name="" trapped=0 workdir="" sleeper="" pid="" watchdog="" reporter="" writer=""
locked=0 binary="" what="" note="" status_tmp="" retire=0 value="" quiet=0 userinfo="" digest=""
ended_at=""
# The run's id, in every log line and the result file: the time and a random number.
random=$(od -An -N12 -tx1 /dev/urandom | tr -cd 0-9a-f)
run_id=$(date -u +%s)-$(printf '%.8s' "${random}00000000")
# Lines that start with it come from this script, not from kestrun: its own lines and the end of
# the run.
token="$me-end-${random#????????}"
# Every control character but NUL (which no shell value holds): refused in any value.
controls=$(printf '\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037\177.')
controls=${controls%.}

# mawk reads a pipe a buffer at a time unless told to take each line as it comes; the other awks
# (macOS's among them) know no -W.
line_by_line=""
case $(awk -W version </dev/null 2>&1) in
    mawk*) line_by_line=yes ;;
esac

# mask: copies standard input to standard output a line at a time, with what may be secret
# replaced by xxxxx, the mask kestrun uses: the proxy's credentials ($userinfo) before an "@",
# the password or lone user name before the "@" of an address's authority, the values of an
# address's query and fragment (realm and orgid kept, the keys kept), and the credentials after
# "Basic ". Everything the run shows (standard error, the log, the result file) goes through it.
# A subshell, which keeps the caller's arguments, wherever in a pipeline it runs.
# Its awk program (the $ in it are awk's).
# shellcheck disable=SC2016
mask_program='
    # The user information as shown: the user name and a masked password, or the mask alone.
    function userinfo(text,   colon) {
        colon = index(text, ":")
        return colon ? substr(text, 1, colon) mask : mask
    }
    # "key=value" pairs joined by "&", each value masked but those of realm and orgid.
    function pairs(text,   n, part, i, equals, key, out) {
        n = split(text, part, "&")
        out = ""
        for (i = 1; i <= n; i++) {
            equals = index(part[i], "=")
            if (equals > 0 && equals < length(part[i])) {
                key = substr(part[i], 1, equals - 1)
                if (key != "realm" && key != "orgid") part[i] = key "=" mask
            }
            out = out (i > 1 ? "&" : "") part[i]
        }
        return out
    }
    # One address, from its scheme to its end. The authority ends at the first "/", "?" or
    # "#", its user information at the last "@" in it, as kestrun reads a proxy address.
    function address(url,   start, rest, end, authority, at, tail, cut, fragment) {
        start = index(url, "://") + 2
        rest = substr(url, start + 1)
        end = match(rest, /[\/?#]/) ? RSTART - 1 : length(rest)
        authority = substr(rest, 1, end)
        tail = substr(rest, end + 1)
        for (at = length(authority); at > 0 && substr(authority, at, 1) != "@"; at--) {}
        if (at > 0) authority = userinfo(substr(authority, 1, at - 1)) substr(authority, at)
        fragment = ""
        if ((cut = index(tail, "#")) > 0) {
            fragment = "#" pairs(substr(tail, cut + 1))
            tail = substr(tail, 1, cut - 1)
        }
        if ((cut = index(tail, "?")) > 0) tail = substr(tail, 1, cut) pairs(substr(tail, cut + 1))
        return substr(url, 1, start) authority tail fragment
    }
    BEGIN {
        mask = "xxxxx"
        credentials = ENVIRON["mask_userinfo"]
        shown = userinfo(credentials)
        # An address runs from its scheme to a blank, a quote or an angle bracket.
        url = "[A-Za-z][A-Za-z0-9+.-]*://[^ \t\"\047<>]*"
    }
    {
        line = $0
        out = ""
        # The proxy credentials as written, wherever they stand before an "@" (a refused
        # proxy setting has no scheme, a password may hold a "/"): not inside a word.
        if (credentials != "") {
            while ((at = index(line, credentials "@")) > 0) {
                before = substr(line, at - 1, 1)
                if (at > 1 && before ~ /[A-Za-z0-9]/) {
                    out = out substr(line, 1, at)
                    line = substr(line, at + 1)
                } else {
                    out = out substr(line, 1, at - 1) shown "@"
                    line = substr(line, at + length(credentials) + 1)
                }
            }
            line = out line
            out = ""
        }
        while (match(line, url)) {
            found = substr(line, RSTART, RLENGTH)
            out = out substr(line, 1, RSTART - 1)
            line = substr(line, RSTART + RLENGTH)
            out = out address(found)
        }
        line = out line
        out = ""
        while (match(line, /[Bb][Aa][Ss][Ii][Cc] +[A-Za-z0-9+\/]+=*/)) {
            found = substr(line, RSTART, RLENGTH)
            out = out substr(line, 1, RSTART - 1)
            line = substr(line, RSTART + RLENGTH)
            match(found, /^[A-Za-z]+ +/)
            out = out substr(found, 1, RLENGTH) mask
        }
        print out line
        fflush()
    }'
mask() (
    set --
    [ -z "$line_by_line" ] || set -- -W interactive
    mask_userinfo=$userinfo LC_ALL=C awk "$@" "$mask_program"
)

# say MESSAGE: the wrapper's own line on standard error. While the reporter runs, the line goes
# to it marked with $token, so that no line of kestrun's can pass for one of the wrapper's.
say() {
    note=$*
    if [ -n "$reporter" ]; then
        printf '%s\n' "$token say $me: $*" >&2
    else
        printf '%s\n' "$me: $*" | mask >&2
    fi
}

# Standard error goes through a pipe to the reporter, which passes it on, logs it and tells the
# run's class; descriptor 3 keeps the MDM's own standard error. Children that may outlive a step
# close descriptor 3, so that none of them holds the MDM's pipe open.
exec 3>&2

# --- how a run ended ---------------------------------------------------------------------------

# outcome STATUS STAGE PANIC: sets $class and $code for kestrun's exit STATUS, the last STAGE its
# progress lines reached (download, no-address, disk, install or nothing) and its "panic: " text.
outcome() {
    case $1 in
        0) class=installed code=0 ;;
        2) failure "$2" "$3" ;;
        126) class=cannot-run code=126 ;;
        129 | 1[3-9][0-9] | 2[0-5][0-9])
            case $(kill -l "$1" 2>/dev/null) in
                SEGV | BUS | ILL | FPE | ABRT | IOT | TRAP | SYS | EMT) class=crash code=20 ;;
                *) class=killed code=21 ;;
            esac
            ;;
        *) class=failed code=2 ;;
    esac
}

# failure STAGE PANIC: the class of a failure that kestrun reported (exit status 2).
failure() {
    case $1:$2 in
        *:"proxy auto-configuration "*", and this Mac does not allow a direct connection")
            class=proxy-setup code=24
            ;;
        install:"package "*" failed the signature check: "*) class=signature code=12 ;;
        install:*) class=installer code=13 ;;
        disk:*) class=disk code=19 ;;
        no-address:*) class=bad-reply code=17 ;;
        download:"write /"* | download:"close /"*) class=disk code=19 ;;
        download:"package larger than the limit of "*) class=too-large code=23 ;;
        download:*) request_failure "$2" 11 download-transient ;;
        :"Unable to get last agent version: 511 "* | :"invalid JSON: "*"last read: '"*"<'")
            class=captive-portal code=18
            ;;
        :"Unable to get last agent version: 407 "*) class=proxy-auth code=16 ;;
        :"Unable to get last agent version: "[45][0-9][0-9]" "*)
            http_status "${2#Unable to get last agent version: }" 10 query-transient
            ;;
        :"Unable to get last agent version: "* | :"invalid JSON"* | :"json: cannot unmarshal "*)
            class=bad-reply code=17
            ;;
        # What arrived of a reply cut short is read: a cut reply ends early. A reply past the
        # size cap is the service's fault.
        :"unexpected end of JSON input") class=query-transient code=10 ;;
        :*"reply larger than "*) class=bad-reply code=17 ;;
        :'Get "'*) request_failure "$2" 10 query-transient ;;
        *) class=failed code=2 ;;
    esac
}

# request_failure ERROR CODE CLASS: a request that failed with ERROR (the address's own part of
# the text included) or a final status; CODE and CLASS when nothing more lasting is wrong.
request_failure() {
    case ${1#Get \"*\": } in
        # OpenSSL's words, then Secure Transport's (libcurl 7.64.1 to 8.x on the Mac).
        "SSL certificate problem: "* | "SSL: no alternative certificate subject name"* | \
            "SSL: certificate subject name "* | "SSL certificate peer verification failed"* | \
            "SSL: certificate verification failed"* | "SSL: peer not verified"* | \
            "SSL: perr not verified"*)
            class=certificate code=14
            ;;
        "Proxy Authentication Required" | "407 "*) class=proxy-auth code=16 ;;
        [45][0-9][0-9]" "*) http_status "${1#Get \"*\": }" "$2" "$3" ;;
        [1-3][0-9][0-9]" "* | [1-3][0-9][0-9]) class=bad-reply code=17 ;;
        "unsupported protocol scheme "* | "stopped after "*" redirects" | \
            *"response missing Location header" | "failed to parse Location header "* | \
            "Location header longer than "*)
            class=bad-reply code=17
            ;;
        # A proxy that refused the tunnel: its reason phrase is the error, or its status when
        # the reason is empty.
        "Forbidden" | "Not Found" | "Method Not Allowed" | "Bad Request") class=refused code=15 ;;
        "proxy refused the tunnel with status "[0-9][0-9][0-9])
            http_status "${1##* } " "$2" "$3"
            ;;
        # No connection, after kestrun said that the Mac's proxy auto-configuration was not one
        # it could use and went direct: where direct connections are blocked, only a fix of the
        # Mac's proxy set-up helps.
        "Failed to connect to "* | "Could not resolve host: "* | "Couldn't connect to server"* | \
            "Connection timed out"* | "Connection refused"* | "Operation timed out"* | \
            "Resolving timed out"* | "timeout: no response within "* | "TLS handshake timeout"*)
            if [ "$pac" = 1 ]; then
                class=proxy-setup code=24
            else
                class=$3 code=$2
            fi
            ;;
        *) class=$3 code=$2 ;;
    esac
}

# http_status STATUS CODE CLASS: a final 4xx or 5xx status; CODE and CLASS when it may pass.
http_status() {
    case $1 in
        407" "*) class=proxy-auth code=16 ;;
        408" "* | 425" "* | 429" "* | 5[0-9][0-9]" "*) class=$3 code=$2 ;;
        *) class=refused code=15 ;;
    esac
}

# sentence CLASS: the last line for an outcome that kestrun's end tells.
sentence() {
    case $1 in
        query-transient) printf '%s' "the version query failed, for now" ;;
        download-transient) printf '%s' "the download failed, for now" ;;
        signature) printf '%s' "the package failed the signature check" ;;
        installer) printf '%s' "the package installer failed" ;;
        certificate) printf '%s' "a server's certificate was refused" ;;
        refused) printf '%s' "the server refused the request" ;;
        proxy-auth) printf '%s' "the proxy asks for credentials" ;;
        bad-reply) printf '%s' "the version service's reply is unusable" ;;
        captive-portal) printf '%s' "a captive portal answered: the network wants a login first" ;;
        disk) printf '%s' "no room for the package" ;;
        too-large) printf '%s' "the package is larger than kestrun's limit: a retry fails the same way" ;;
        proxy-setup) printf '%s' "no connection with the Mac's proxy set-up, which kestrun cannot use: fix the set-up" ;;
        crash) printf '%s' "kestrun crashed" ;;
        killed) printf '%s' "kestrun was ended by a signal that this script did not send" ;;
        cannot-run) printf '%s' "the binary cannot run on this Mac" ;;
        *) printf '%s' "kestrun failed" ;;
    esac
}

# needs_fix CLASS: whether a failure of CLASS comes back the same way until someone changes
# something: the binary, the parameters, the package, the service or the Mac's set-up.
needs_fix() {
    case $1 in
        failed | signature | installer | certificate | refused | proxy-auth | bad-reply | \
            too-large | proxy-setup | cannot-run)
            return 0
            ;;
    esac
    return 1
}

# The failure that needs a fix, of the last run of kestrun on a recurring schedule: its time (in
# seconds since 1970, then as shown), status, class and the digest of what it ran with (the
# binary's SHA-256 and the arguments). Beside status_file, root's alone.
fix_file=""
[ -z "$status_file" ] || fix_file=$status_file.fix

# remember_fix DIGEST STATUS CLASS: keeps the failure in fix_file when CLASS needs a fix, and
# forgets any earlier one otherwise.
remember_fix() {
    [ -n "$fix_file" ] || return 0
    if ! needs_fix "$3"; then
        rm -f "$fix_file" 2>/dev/null
        return 0
    fi
    # shellcheck disable=SC2046  # the seconds and the time shown, taken at once
    set -- "$1" "$2" "$3" $(date -u '+%s %Y-%m-%dT%H:%M:%SZ')
    # The result file's time is the same.
    ended_at=$5
    if (umask 077 && printf 'time=%s\nat=%s\nstatus=%s\nclass=%s\ndigest=%s\n' "$4" "$5" "$2" \
        "$3" "$1" >"$fix_file.$$.fix") 2>/dev/null; then
        mv -f "$fix_file.$$.fix" "$fix_file" 2>/dev/null && return 0
    fi
    rm -f "$fix_file.$$.fix" 2>/dev/null
}

# write_status STATUS CLASS PANIC: rewrites status_file, one key=value a line, in one rename; into
# the room reserved at the start when there is, so that a full volume cannot stop it. The panic,
# what and note texts (one line each) are masked, and every byte outside printable ASCII becomes
# \xNN.
write_status() {
    [ -n "$status_file" ] || return 0
    texts=$(printf '%s\n%s\n%s\n' "$3" "$what" "$note" | mask | LC_ALL=C od -An -v -tx1 |
        LC_ALL=C awk '
            BEGIN { hex = "0123456789abcdef"; split("panic what note", key); split("1000 200 300", most) }
            {
                for (i = 1; i <= NF; i++) {
                    if ($i == "0a") {
                        print key[++field] "=" text
                        text = ""
                        if (field == 3) exit
                        continue
                    }
                    n = (index(hex, substr($i, 1, 1)) - 1) * 16 + index(hex, substr($i, 2, 1)) - 1
                    piece = (n < 32 || n > 126) ? "\\x" $i : sprintf("%c", n)
                    if (length(text) + length(piece) <= most[field + 1]) text = text piece
                }
            }')
    content="time=${ended_at:-$(date -u +%Y-%m-%dT%H:%M:%SZ)}
run=$run_id
status=$1
class=$2
$texts
"
    if [ -n "$status_tmp" ] && printf '%s' "$content" 2>/dev/null 1<>"$status_tmp"; then
        dd if=/dev/null of="$status_tmp" bs=1 seek="${#content}" 2>/dev/null
    else
        status_tmp=$status_file.$$
        (set -C && printf '%s' "$content" >"$status_tmp") 2>/dev/null || return 0
    fi
    mv -f "$status_tmp" "$status_file" 2>/dev/null || rm -f "$status_tmp"
}

# report: reads standard error's lines, passes each on to the MDM and the log writer (descriptor
# 4), notes how far kestrun got and its "panic: " text, and tells the watchdog when the
# installation starts, and when what looked like its start was not: it renames the file
# $workdir/waiting to $workdir/installing, and back, which needs no room on a full /tmp. At the end
# (the main line's $token lines, then the pipe's end) it writes the last line and status_file and
# exits with the run's exit status. It ignores the stop signals: it ends when the last writer has
# gone.
#
# A log line of kestrun's (date and time in front) may go on over more lines: a tool's output,
# which may read like anything. kestrun logs only before its first progress line, so a log line
# undoes whatever the lines before it seemed to say (but for what kestrun said of the Mac's
# proxy auto-configuration, which tells the class of a failed connection); progress lines count only after the proxy
# settings' log line and in kestrun's order, and a "panic: " line only when the blank line and
# the stack trace follow it, as kestrun writes its end.
report() {
    trap '' HUP INT PIPE TERM
    stage="" panic="" status="" class="" proxied=0 told=0 after="" candidate="" digest="" pac=0
    while IFS= read -r line || [ -n "$line" ]; do
        report_line
    done
    report_end
}

# pass_on LINE: a line to the MDM and to the log writer.
pass_on() {
    printf '%s\n' "$1" >&3 2>/dev/null
    printf '%s\n' "$1" >&4 2>/dev/null
}

# report_line: reads $line, one line of standard error, for report.
report_line() {
    case $line in
        "$token status "*) status=${line#"$token status "} && return ;;
        "$token class "*) class=${line#"$token class "} && return ;;
        "$token what "*) what=${line#"$token what "} && return ;;
        "$token digest "*) digest=${line#"$token digest "} && return ;;
        "$token say "*)
            line=${line#"$token say "}
            note=${line#"$me: "}
            pass_on "$line"
            return
            ;;
    esac
    pass_on "$line"
    case $after:$line in
        panic:) after=blank && return ;;
        blank:"stack trace:"*) panic=$candidate ;;
    esac
    after=""
    case $line in
        [0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9]" "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]" "*)
            report_log_line
            return
            ;;
        "panic: "*) candidate=${line#panic: } after=panic && return ;;
    esac
    [ "$proxied" = 1 ] || return 0
    case $stage:$line in
        :"Error while creating "*) stage=disk ;;
        :"Downloading agent: "*) stage=download ;;
        # No address in the version service's reply: the download was tried with none.
        download:"Error while downloading  - "*) stage=no-address ;;
        download:"Agent download finished") stage=downloaded ;;
        downloaded:"Installing agent...")
            stage=install told=1
            mv -f "$workdir/waiting" "$workdir/installing" 2>/dev/null
            ;;
    esac
}

# report_log_line: a log line of kestrun's in $line, which undoes what the lines before it
# seemed to say.
report_log_line() {
    stage="" panic=""
    # What kestrun said of the Mac's proxy auto-configuration is kept, whatever lines follow:
    # it tells why a direct connection failed.
    case ${line#* * } in
        "Setting Proxy Environment Variables: "*) proxied=1 ;;
        "Proxy auto-configuration "*" not used: "*"; connecting directly" | \
            "Proxy auto-discovery (WPAD) is on for this Mac; kestrun does not use it; connecting directly")
            pac=1
            ;;
    esac
    if [ "$told" = 1 ]; then
        told=0
        mv -f "$workdir/installing" "$workdir/waiting" 2>/dev/null
    fi
}

# report_end: the run's last line, its status_file, and its exit status, once standard error
# has ended.
report_end() {
    if [ -n "$class" ]; then
        code=$status
    else
        outcome "${status:-2}" "$stage" "$panic"
        if [ "$code" != 0 ]; then
            line="$me: $(sentence "$class") ($class): exit status $code"
            note=${line#"$me: "}
            pass_on "$line"
        fi
        [ -z "$digest" ] || remember_fix "$digest" "$code" "$class"
    fi
    write_status "$code" "$class" "$panic"
    exit "$code"
}

# log_writer: stamps each line of standard input with the time (UTC) and the run's id and writes
# it out at once. One process for the whole run; it ends at the first write that fails (a full
# volume), and the run goes on without it.
log_writer() {
    trap '' HUP INT TERM
    set --
    [ -z "$line_by_line" ] || set -- -W interactive
    exec awk "$@" -v run="$run_id" -v me="$me" '
        # The date and time of T seconds since 1970 (UTC), as 2024-05-14T09:31:07Z.
        function stamp(t,   s, z, era, doe, yoe, doy, mp, d, m, y) {
            s = t % 86400
            z = (t - s) / 86400 + 719468
            era = int(z / 146097)
            doe = z - era * 146097
            yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
            doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
            mp = int((5 * doy + 2) / 153)
            d = doy - int((153 * mp + 2) / 5) + 1
            m = mp < 10 ? mp + 3 : mp - 9
            y = yoe + era * 400 + (m <= 2)
            return sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", y, m, d, int(s / 3600),
                           int(s % 3600 / 60), s % 60)
        }
        # srand() returns the seed before, and seeds with the time of day.
        function now(   t) {
            srand()
            t = srand()
            if (t != last) { last = t; stamped = stamp(t) }
            return stamped
        }
        BEGIN { print now() " " run " ---- " me ": run " run " ----"; fflush() }
        { print now() " " run " " $0; fflush() }'
}

# --- waiting and stopping ----------------------------------------------------------------------

# reap PID: waits for the child PID to end, through any trapped signal; its status in $reaped.
# The redirection keeps dash's "Terminated" and bash's "Killed" notes out of the log.
reap() {
    while :; do
        trapped=0
        wait "$1" 2>/dev/null
        reaped=$?
        [ "$trapped" = 1 ] || return 0
        # A trapped signal cut the wait short; the child may have ended meanwhile all the same.
        if ! kill -0 "$1" 2>/dev/null; then
            wait "$1" 2>/dev/null
            again=$?
            [ "$again" = 127 ] || reaped=$again
            return 0
        fi
    done
}

# quiet: while kestrun runs, the main line's standard error goes nowhere (descriptor 5 keeps
# it), so that the shells' notes on a child that ended by a signal ("Segmentation fault",
# "Killed"), which they write when they find out, stay out of the log; loud ends that.
quiet() {
    exec 5>&2 2>/dev/null
    quiet=1
}
loud() {
    if [ "$quiet" = 1 ]; then
        exec 2>&5 5>&-
        quiet=0
    fi
}

# finish STATUS [CLASS]: ends the run with STATUS; CLASS when the wrapper itself decided it,
# otherwise STATUS is kestrun's and the reporter tells the class from its lines.
finish() {
    status=$1
    loud
    if [ -n "$reporter" ]; then
        printf '%s\n' "$token status $status" >&2
        [ -z "${2:-}" ] || printf '%s\n' "$token class $2" >&2
        [ -z "$what" ] || printf '%s\n' "$token what $what" >&2
        [ -z "$digest" ] || printf '%s\n' "$token digest $digest" >&2
        exec >&3 2>&3
        reap "$reporter"
        [ -n "${2:-}" ] || [ "$reaped" -ge 128 ] || status=$reaped
        [ -z "$writer" ] || reap "$writer"
        rm -rf "$workdir"
    else
        if [ -n "${2:-}" ]; then
            class=$2
        else
            outcome "$status" "" ""
            status=$code
        fi
        write_status "$status" "$class" ""
    fi
    [ "$locked" = 0 ] || rm -rf "$lock_dir"
    # Last: launchd ends this run while it removes the job that started it.
    [ "$retire" = 0 ] || launchctl bootout "system/$daemon_label" >/dev/null 2>&1 3>&-
    exit "$status"
}

# The stop signals: the first is remembered and what runs is ended; the main line then stops.
# shellcheck disable=SC2317  # called from the traps
caught() {
    trapped=1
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
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null
        reap "$pid"
    fi
    if [ -n "$watchdog" ]; then
        kill -TERM "$watchdog" 2>/dev/null
        reap "$watchdog"
    fi
    loud
    say "stopped by SIG$signal_name"
    finish $((128 + signal)) stopped
}

# --- the parameters and settings ---------------------------------------------------------------

[ -z "${4:-}" ] || realm=$4
[ -z "${5:-}" ] || orgid=$5
[ -z "${6:-}" ] || time_limit=$6
[ -z "${7:-}" ] || receipt=$7
[ -z "${8:-}" ] || proxy=$8
extra_9=${9:-} extra_10=${10:-} extra_11=${11:-}
# The proxy's credentials as kestrun masks them: from after the scheme to the last "@".
userinfo=${proxy#*://}
case $userinfo in
    *@*) userinfo=${userinfo%@*} ;;
    *) userinfo="" ;;
esac

# name_of SETTING: how the messages name it.
name_of() {
    case $1 in
        realm) printf '%s' "the realm (parameter 4)" ;;
        orgid) printf '%s' "the organisation id (parameter 5)" ;;
        time_limit) printf '%s' "time limit" ;;
        receipt) printf '%s' "the receipt (parameter 7)" ;;
        proxy) printf '%s' "the proxy (parameter 8)" ;;
        extra_*) printf '%s' "parameter ${1#extra_}" ;;
        *) printf '%s' "$1" ;;
    esac
}

# refused SETTING WHY: the message for a setting or parameter that is refused, and status 64.
refused() {
    say "$(name_of "$1") $2"
    finish 64 usage
}

# The log file and the result file first: the rest of the checks are logged.
problem=""
for setting in log_file status_file; do
    eval "value=\$$setting"
    case $value in
        *["$controls"]*) why="holds a control character or a line feed" ;;
        "" | /*[!/]) why="" ;;
        *) why="'$value' is not an absolute path to a file" ;;
    esac
    if [ -n "$why" ]; then
        [ -n "$problem" ] || problem="$setting $why"
        eval "$setting=''"
    fi
done

# The room for the result file, taken now: a full volume at the end cannot stop it.
if [ -n "$status_file" ]; then
    mkdir -p "${status_file%/*}/" 2>/dev/null
    status_tmp=$status_file.$$
    if ! (set -C && printf '%2047s\n' '' >"$status_tmp") 2>/dev/null; then
        rm -f "$status_tmp" 2>/dev/null
        status_tmp=""
    fi
fi

if [ -n "$log_file" ]; then
    mkdir -p "${log_file%/*}/" 2>/dev/null
    # Readable by root alone: the messages can hold the arguments.
    if ! (umask 077 && : >>"$log_file") 2>/dev/null; then
        say "cannot write to $log_file: going on without a log file"
        log_file=""
    fi
fi
# The reporter and the log writer, joined by pipes made under /tmp (root's, 0700) and removed as
# soon as both ends are open; the directory keeps only the empty file by which the reporter tells
# the watchdog that the installation started, until the run ends. A /tmp that fills up later
# changes nothing. The reporter reads standard error masked; both ignore the stop signals.
# Descriptor 4 is open before the main line's open of the pipe returns, and so before the pipes
# are removed.
workdir=$(mktemp -d /tmp/kestrun-mdm.XXXXXX 2>/dev/null) || workdir=""
if [ -n "$workdir" ] && mkfifo "$workdir/lines" "$workdir/log" 2>/dev/null &&
    : >"$workdir/waiting" 2>/dev/null; then
    log=/dev/null
    if [ -n "$log_file" ]; then
        log_writer <"$workdir/log" >>"$log_file" 2>/dev/null 3>&- &
        writer=$! log=$workdir/log
    fi
    {
        trap '' HUP INT PIPE TERM
        mask | report
    } 4>"$log" <"$workdir/lines" &
    reporter=$!
    exec 2>"$workdir/lines" >&2
else
    say "cannot make a pipe under /tmp: going on without a log file"
fi
if [ -n "$reporter" ]; then
    rm -f "$workdir/lines" "$workdir/log"
elif [ -n "$workdir" ]; then
    rm -rf "$workdir"
    workdir=""
fi
if [ -n "$problem" ]; then
    say "$problem"
    finish 64 usage
fi

for setting in realm orgid time_limit install_limit receipt schedule reinstall proxy no_proxy \
    lock_dir binary_wait network_wait random_delay kestrun daemon_label fix_retry_hours extra_9 \
    extra_10 extra_11; do
    eval "value=\$$setting"
    case $value in
        *["$controls"]*) refused "$setting" "holds a control character or a line feed" ;;
    esac
done

set --
number=9
for argument in "$extra_9" "$extra_10" "$extra_11"; do
    case $argument in
        "") ;;
        *=*) set -- "$@" "$argument" ;;
        # Perhaps a secret typed without its key: only its length is shown.
        *) refused "extra_$number" "(${#argument} characters, not shown) is not of the form key=value" ;;
    esac
    number=$((number + 1))
done

if [ -z "$realm" ] || [ -z "$orgid" ]; then
    say "the realm (parameter 4) and the organisation id (parameter 5) are required"
    finish 64 usage
fi
case $realm$orgid in
    *=*)
        say "the realm (parameter 4) '$realm' and the organisation id (parameter 5) '$orgid'" \
            "must be the values alone (such as prod and 42), without 'realm=' or 'orgid='"
        finish 64 usage
        ;;
esac
case $realm in
    dev | stage | prod) ;;
    *) refused realm "'$realm' is not dev, stage or prod" ;;
esac
for setting in time_limit install_limit binary_wait network_wait random_delay; do
    eval "value=\$$setting"
    case $value in
        0) ;;
        "" | *[!0-9]* | 0*) refused "$setting" "'$value' is not a whole number of seconds (0: none)" ;;
        # The shell's arithmetic may be 32 bits wide.
        ??????????*) refused "$setting" "'$value' is too large (at most 999999999 seconds)" ;;
    esac
done
case $fix_retry_hours in
    0) ;;
    "" | *[!0-9]* | 0*) refused fix_retry_hours "'$fix_retry_hours' is not a whole number of hours (0: always retry)" ;;
    ??????*) refused fix_retry_hours "'$fix_retry_hours' is too large (at most 99999 hours)" ;;
esac
case $proxy in
    "" | http://?* | https://?*) ;;
    *) refused proxy "'$proxy' is not an http:// or https:// address" ;;
esac
case $kestrun in
    /*) ;;
    *) refused kestrun "'$kestrun' is not an absolute path" ;;
esac
case $lock_dir in
    /*[!/]) ;;
    *) refused lock_dir "'$lock_dir' is not an absolute path" ;;
esac
[ -d "${lock_dir%/*}/" ] || refused lock_dir "'$lock_dir': its directory does not exist"
case $schedule:$reinstall in
    once:no | once:yes | recurring:no | recurring:yes) ;;
    *) refused schedule "'$schedule' and reinstall '$reinstall' must be once or recurring, and no or yes" ;;
esac
case $daemon_label in
    *[!A-Za-z0-9._-]* | .*) refused daemon_label "'$daemon_label' is not a launchd label" ;;
    ?*) schedule=recurring ;; # a LaunchDaemon starts it again and again
esac
if [ "$schedule" = recurring ] && [ -z "$receipt" ] && [ "$reinstall" = no ]; then
    say "a recurring schedule with no receipt (parameter 7) would install the agent on every" \
        "run: set the receipt, or reinstall=yes if that is wanted"
    finish 64 usage
fi

# --- one run at a time -------------------------------------------------------------------------

# started PID: when the process PID started, as ps tells it; nothing when it does not run.
started() {
    # shellcheck disable=SC2046  # split, so that the blanks ps pads with count for nothing
    set -- $(ps -p "$1" -o lstart= 2>/dev/null)
    printf '%s' "$*"
}

# take_lock: makes lock_dir, with the process id and start time of this run in it; a lock whose
# holder no longer runs (the same process id with another start time: a new process) is stale
# and taken over. Fails when another run holds it.
take_lock() {
    mine="$$ $(started $$)"
    for attempt in first second; do
        if mkdir "$lock_dir" 2>/dev/null; then
            printf '%s\n' "$mine" >"$lock_dir/owner"
            locked=1
            return 0
        fi
        if [ ! -d "$lock_dir" ]; then
            say "cannot make the lock $lock_dir: going on without it"
            return 0
        fi
        holder=""
        [ ! -f "$lock_dir/owner" ] || read -r holder <"$lock_dir/owner"
        if [ -z "$holder" ] && [ "$attempt" = first ]; then
            # Taken a moment ago, its owner not written yet.
            nap 1 || stop
            [ ! -f "$lock_dir/owner" ] || read -r holder <"$lock_dir/owner"
        fi
        holder_pid=${holder%% *}
        if [ -n "$holder" ] && [ "$holder" = "$holder_pid $(started "$holder_pid")" ]; then
            say "another run (process $holder_pid) holds $lock_dir: not starting a second one"
            return 1
        fi
        # Stale: moved aside first, so that of two runs that found it so only one removes it.
        stale=$lock_dir.stale.$$
        mv "$lock_dir" "$stale" 2>/dev/null || continue
        moved=""
        [ ! -f "$stale/owner" ] || read -r moved <"$stale/owner"
        if [ "$moved" != "$holder" ]; then
            # A run took it over meanwhile: given back.
            mv "$stale" "$lock_dir" 2>/dev/null
            say "another run holds $lock_dir: not starting a second one"
            return 1
        fi
        rm -rf "$stale"
        say "took over $lock_dir from process ${holder_pid:-(unknown)}, which no longer runs"
    done
    return 1
}
take_lock || finish 75 busy

# --- the run -----------------------------------------------------------------------------------

# kestrun leaves its package behind in a directory of its own, /tmp/tarvex.XXXXXX (root's, 0700,
# made by mkdtemp), and the limit on a package holds for one run only: the directories of earlier
# runs go now, while the lock keeps other runs away. Nothing else under /tmp is touched: not a
# link, not another owner's, not another mode or name.
leftovers=$(LC_ALL=C find /tmp/. ! -name . -prune -type d -user 0 -perm 700 \
    -name 'tarvex.[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]' 2>/dev/null)
removed=0
for leftover in $leftovers; do
    rm -rf "/tmp/${leftover##*/}" 2>/dev/null && removed=$((removed + 1))
done
[ "$removed" = 0 ] || say "earlier runs' package directories removed from /tmp: $removed"

# real_path PATH: PATH (from the working directory when relative) with every link in its
# directories resolved.
real_path() {
    case $1 in
        /*) set -- "$1" ;;
        *) set -- "$PWD/$1" ;;
    esac
    printf '%s/%s' "$(cd -P -- "${1%/*}/" 2>/dev/null && pwd -P)" "${1##*/}"
}

# ours PLIST: whether the LaunchDaemon PLIST runs this script: its label is daemon_label, and its
# program is this script, or a shell handed this script first. PlistBuddy reads both plist forms,
# XML and binary, on every Mac.
ours() {
    buddy=/usr/libexec/PlistBuddy
    [ "$("$buddy" -c 'Print :Label' "$1" 2>/dev/null)" = "$daemon_label" ] || return 1
    # launchd runs Program when there is one, the first of ProgramArguments otherwise.
    job=$("$buddy" -c 'Print :Program' "$1" 2>/dev/null) ||
        job=$("$buddy" -c 'Print :ProgramArguments:0' "$1" 2>/dev/null) || return 1
    case $job in
        /bin/sh | /bin/bash | /bin/zsh | /bin/dash | /bin/ksh)
            job=$("$buddy" -c 'Print :ProgramArguments:1' "$1" 2>/dev/null) || return 1
            ;;
    esac
    [ -n "$job" ] && [ "$(real_path "$job")" = "$(real_path "$0")" ]
}

if [ -n "$receipt" ] && /usr/sbin/pkgutil --pkg-info "$receipt" >/dev/null 2>&1; then
    say "$receipt is installed already: nothing to do"
    if [ -n "$daemon_label" ]; then
        plist=/Library/LaunchDaemons/$daemon_label.plist
        # Another daemon's plist, or its job, is never touched.
        if [ -f "$plist" ] && [ ! -L "$plist" ] && ours "$plist"; then
            rm -f "$plist" && say "removing the LaunchDaemon $daemon_label: its work is done"
            retire=1
        elif [ -e "$plist" ] || [ -L "$plist" ]; then
            say "leaving the LaunchDaemon $daemon_label alone: $plist does not run this script"
        fi
    fi
    finish 0 already-installed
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
    finish 127 missing-binary
fi

# checked FILE: sets $binary to the real path of FILE when it and every directory above it are
# root's alone, $problem otherwise. The real path is what runs: the links that led there, and
# whoever may change them, have no say once it is checked.
checked() {
    binary="" problem=""
    if [ -L "$1" ]; then
        problem="$1 is a symbolic link"
        return
    fi
    up=$(cd -P -- "${1%/*}/" 2>/dev/null && pwd -P)
    if [ -z "$up" ]; then
        problem="the directory of $1 cannot be read"
        return
    fi
    real=${up%/}/${1##*/}
    path=$real
    while :; do
        if [ -L "$path" ]; then
            problem="$path is a symbolic link"
            return
        fi
        if [ -z "$(find "$path" -prune -user 0 2>/dev/null)" ]; then
            problem="$path is not owned by root"
            return
        fi
        if [ -n "$(find "$path" -prune \( -perm -020 -o -perm -002 \) 2>/dev/null)" ]; then
            problem="$path is writable by group or others"
            return
        fi
        [ "$path" != / ] || break
        path=${up:-/} up=${up%/*}
    done
    binary=$real
}
checked "$kestrun"
if [ -n "$problem" ]; then
    say "refusing to run $kestrun as root: $problem"
    finish 77 unsafe-binary
fi

# The binary's what(1) text, and the version service's host from the address compiled into it.
found=$(LC_ALL=C grep -a -o -e '@(#)kestrun [ -~]*' -e 'https://[ -.0-~]*%s[ -.0-~]*' "$binary" 2>/dev/null)
host=""
saved_ifs=$IFS
IFS='
'
set -f
for item in $found; do
    case $item in
        "@(#)"*) [ -n "$what" ] || what=${item#@(#)} ;;
        https://*) [ -n "$host" ] || host=${item#https://} ;;
    esac
done
set +f
IFS=$saved_ifs
case $host in
    *%s*) host=${host%%\%s*}$realm${host#*\%s} ;;
esac
# Through a proxy given here, only the proxy's own name must resolve: its authority ends at the
# first "/", "?" or "#", the credentials at the last "@" in it (a password may hold an "@").
if [ -n "$proxy" ]; then
    host=${proxy#*://}
    host=${host%%[/?#]*}
    host=${host##*@}
fi
host=${host%%[:/]*}

# On a recurring schedule, a failure that needs a fix is not tried again for fix_retry_hours
# while the binary (its SHA-256) and the arguments are those it failed with: the run ends with
# its status and class at once. A failure that may pass is always tried again.
if [ "$schedule" = recurring ] && [ "$fix_retry_hours" != 0 ] && [ -n "$fix_file" ]; then
    digest=$({ shasum -a 256 <"$binary" && printf '%s\n' "$@" "realm=$realm" "orgid=$orgid" \
        "proxy=$proxy" "no_proxy=$no_proxy"; } 2>/dev/null | shasum -a 256 2>/dev/null)
    digest=${digest%% *}
    case $digest in
        *[!0-9a-f]* | "") digest="" ;;
    esac
    last_time="" last_at="" last_status="" last_class="" last_digest=""
    if [ -n "$digest" ] && [ -f "$fix_file" ] && [ ! -L "$fix_file" ]; then
        while IFS= read -r line || [ -n "$line" ]; do
            case $line in
                time=*) last_time=${line#time=} ;;
                at=*) last_at=${line#at=} ;;
                status=*) last_status=${line#status=} ;;
                class=*) last_class=${line#class=} ;;
                digest=*) last_digest=${line#digest=} ;;
            esac
        done <"$fix_file"
    fi
    # As remember_fix writes it: seconds that the shell's arithmetic holds, a status, a time.
    case $last_time in
        "" | 0* | *[!0-9]* | ???????????*) last_digest="" ;;
    esac
    case $last_status in
        "" | 0* | *[!0-9]* | ????*) last_digest="" ;;
    esac
    case $last_at in
        *[!0-9TZ:-]* | [!0-9]* | *[!Z]) last_digest="" ;;
    esac
    if [ -n "$last_digest" ] && [ "$last_digest" = "$digest" ] && needs_fix "$last_class"; then
        since=$(($(date -u +%s) - last_time))
        if [ "$since" -ge 0 ] && [ "$since" -lt $((fix_retry_hours * 3600)) ]; then
            say "not retried: the same $last_class failure as at $last_at"
            digest=""
            finish "$last_status" "$last_class"
        fi
    fi
fi

# resolves HOST: whether the Mac resolves HOST now (macOS's directory service cache; getent
# elsewhere).
resolves() {
    if [ -x /usr/bin/dscacheutil ]; then
        /usr/bin/dscacheutil -q host -a name "$1" 2>/dev/null | grep -q '^ip'
    else
        getent hosts "$1" >/dev/null 2>&1
    fi
}

# At enrollment and at boot, the network may not be up yet.
if [ "$network_wait" != 0 ] && [ -n "$host" ] && ! resolves "$host"; then
    say "waiting up to $network_wait s for the network: $host does not resolve yet"
    waited=0
    until resolves "$host"; do
        if [ "$waited" -ge "$network_wait" ]; then
            say "$host did not resolve within $network_wait s: trying all the same"
            break
        fi
        nap 1 || stop
        waited=$((waited + 1))
    done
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

# The slice that runs. A shell that runs translated (started by an MDM agent that runs under
# Rosetta) starts a universal file's x86_64 slice, which applies the Intel proxy rule: on Apple
# silicon, arch(1) picks the arm64 slice, and the x86_64 one of a file that has no other; it
# becomes the binary (the same process), so the watchdog and the exit status see kestrun.
if [ "$(/usr/sbin/sysctl -n sysctl.proc_translated 2>/dev/null)" = 1 ]; then
    say "this shell runs translated (Rosetta): its programs start as x86_64 unless told otherwise"
fi
if [ "$(/usr/sbin/sysctl -n hw.optional.arm64 2>/dev/null)" = 1 ]; then
    if [ -f /usr/bin/arch ] && [ -x /usr/bin/arch ]; then
        set -- /usr/bin/arch -arm64 -x86_64 "$binary" "$@"
    else
        say "/usr/bin/arch is missing: starting $binary as the shell picks its slice"
        set -- "$binary" "$@"
    fi
else
    set -- "$binary" "$@"
fi

[ "$signal" = 0 ] || stop
quiet
# The realm and the organisation last: kestrun keeps the later of two values for a key.
"$@" "realm=$realm" "orgid=$orgid" 2>&5 3>&- 5>&- &
pid=$!
[ "$signal" = 0 ] || kill -TERM "$pid" 2>/dev/null

# The watchdog: macOS has no timeout(1). It looks each second whether kestrun still runs. Until
# the installation starts, time_limit holds: then it ends kestrun with SIGTERM (SIGKILL 10 s later
# if need be) and exits 124. While the reporter says that the installation runs (the file
# $workdir/installing), install_limit holds instead: then it ends kestrun the same way, whose
# installer goes on in its own process group, and exits 22. When kestrun ends first, or it is
# told to stop (SIGTERM), it exits 0.
if [ "$time_limit" != 0 ] || [ "$install_limit" != 0 ]; then
    (
        # Its lines go out on descriptor 6; its standard error, where the shells note the sleeps
        # it kills, goes nowhere.
        say() {
            printf '%s\n' "${reporter:+$token say }$me: $*" >&6
        }
        trap 'signal=15; [ -z "$sleeper" ] || kill -KILL "$sleeper" 2>/dev/null' HUP INT TERM
        # watch SECONDS: waits that long while kestrun runs; fails when it ends first.
        watch() {
            left=$1
            while [ "$left" -gt 0 ]; do
                nap 1 && kill -0 "$pid" 2>/dev/null || return 1
                left=$((left - 1))
            done
        }
        # ending STATUS: ends kestrun and exits STATUS.
        ending() {
            kill -TERM "$pid" 2>/dev/null
            watch 10 || exit "$1"
            kill -KILL "$pid" 2>/dev/null
            exit "$1"
        }
        # The seconds before the installation, and since it started.
        spent=0 busy=0
        while :; do
            installing=0
            [ -z "$workdir" ] || [ ! -e "$workdir/installing" ] || installing=1
            if [ "$installing" = 0 ]; then
                if [ "$time_limit" != 0 ] && [ "$spent" -ge "$time_limit" ]; then
                    say "time limit of $time_limit s reached: ending kestrun"
                    ending 124
                fi
            elif [ "$install_limit" != 0 ] && [ "$busy" -ge "$install_limit" ]; then
                say "the installation still runs after $install_limit s: ending kestrun, the installer goes on"
                ending 22
            fi
            nap 1 && kill -0 "$pid" 2>/dev/null || exit 0
            if [ "$installing" = 0 ]; then
                spent=$((spent + 1))
            else
                busy=$((busy + 1))
            fi
        done
    ) </dev/null 2>/dev/null 6>&5 3>&- 5>&- &
    watchdog=$!
fi

reap "$pid"
status=$reaped pid=""
[ "$signal" = 0 ] || stop
if [ -n "$watchdog" ]; then
    kill -TERM "$watchdog" 2>/dev/null
    reap "$watchdog"
    watchdog=""
    case $reaped in
        124) finish 124 time-limit ;;
        22) finish 22 still-installing ;;
    esac
fi
[ "$signal" = 0 ] || stop
finish "$status"
