"""A Mac-like root for running kestrun under bubblewrap.

make_pki() creates the throwaway CA, the server certificates and the hosts
file; Mac runs programs in a fresh root whose /Library and /tmp are per-test
directories and whose macOS tools are the fakes of fakes/macos_tool.cpp (built with the
tests).
"""
import dataclasses
import datetime
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from common import CONFIG_FILE, UNTRUSTED_HOST

HERE = Path(__file__).resolve().parent
BINARY_IN_SANDBOX = "/opt/kestrun/kestrun"
HOSTS = [
    "versions.dev.tarvex.example", "versions.stage.tarvex.example", "versions.prod.tarvex.example",
    "files.tarvex.example", "cdn.tarvex.example", "other.example", "proxy.corp.example",
    "pac.corp.example",
]
PATH_TOOLS = ("networksetup", "ifconfig")
SBIN_TOOLS = ("installer", "pkgutil")
# A launcher as an MDM agent might be: it runs argv[1:] with SIGHUP ignored and SIGUSR1
# blocked, and SIGPIPE and SIGXFSZ back at their defaults (Python ignores them, and that
# would be inherited).
STARTER = ("import os, signal, sys\n"
           "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
           "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
           "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
           "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
           "os.execv(sys.argv[1], sys.argv[1:])\n")
# glibc's two internal signals (32 and 33, bits 31 and 32 of a recorded mask): its
# posix_spawn leaves them ignored in every child and no caller can change that. macOS has
# no such signals.
GLIBC_INTERNAL_SIGNALS = (1 << 31) | (1 << 32)
_LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def kestrun_binary():
    repo = HERE.parent.parent
    return Path(os.environ.get("KESTRUN_BIN") or repo / "build" / "kestrun").resolve()


def fake_tool_binary():
    """The fake macOS tools' program (fakes/macos_tool.cpp), as the default build makes it."""
    repo = HERE.parent.parent
    default = repo / "build" / "tests" / "e2e" / "fakes" / "macos_tool"
    return Path(os.environ.get("KESTRUN_FAKE_TOOL") or default).resolve()


def isolation_problem():
    """Why this process cannot host the servers, or None."""
    if os.geteuid() != 0:
        return "not running as root"
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        return f"network interfaces {names}, expected only lo"
    with socket.socket() as listener, socket.socket() as client:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client.settimeout(2)
        try:
            client.connect(listener.getsockname())
        except OSError as e:
            return f"loopback is not up ({e})"
    return None


# --- certificates --------------------------------------------------------

@dataclasses.dataclass
class Pki:
    ca_cert: Path
    server_cert: Path
    server_key: Path
    untrusted_cert: Path
    untrusted_key: Path
    hosts: Path


def _cert(subject, key, issuer, issuer_key, sans=(), ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if ca:
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
            encipher_only=False, decipher_only=False), critical=True)
    else:
        names = [x509.IPAddress(ipaddress.ip_address(s)) if s[0].isdigit() else x509.DNSName(s)
                 for s in sans]
        builder = (builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    return builder.sign(issuer_key, hashes.SHA256())


def _write(path, data, mode=0o644):
    path.write_bytes(data)
    path.chmod(mode)
    return path


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_pki(directory):
    """Write the test CA, the servers' key pairs and the hosts file into `directory`."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    pem = serialization.Encoding.PEM
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert("kestrun test CA", ca_key, "kestrun test CA", ca_key, ca=True)
    key = ec.generate_private_key(ec.SECP256R1())
    server = _cert("tarvex test server", key, "kestrun test CA", ca_key,
                   sans=HOSTS + ["localhost", "127.0.0.1"])
    bad_key = ec.generate_private_key(ec.SECP256R1())
    bad = _cert(UNTRUSTED_HOST, bad_key, UNTRUSTED_HOST, bad_key, sans=[UNTRUSTED_HOST])
    hosts = "127.0.0.1 localhost\n" + "".join(f"127.0.0.1 {h}\n" for h in HOSTS + [UNTRUSTED_HOST])
    return Pki(
        ca_cert=_write(d / "ca.pem", ca.public_bytes(pem)),
        server_cert=_write(d / "server.pem", server.public_bytes(pem)),
        server_key=_write(d / "server.key", _pem_key(key), 0o600),
        untrusted_cert=_write(d / "untrusted.pem", bad.public_bytes(pem)),
        untrusted_key=_write(d / "untrusted.key", _pem_key(bad_key), 0o600),
        hosts=_write(d / "hosts", hosts.encode()),
    )


# --- scenario helpers ----------------------------------------------------

def proxy_setting(server="", port="0", enabled=True):
    return {"enabled": "Yes" if enabled else "No", "server": server, "port": str(port)}


def service(name, device="", port=None, https=None, http=None, disabled=False, **extra):
    """One network service of the scenario; proxies default to never set."""
    return {"name": name, "port": port or name, "device": device, "disabled": disabled,
            "https": https or proxy_setting(enabled=False),
            "http": http or proxy_setting(enabled=False), **extra}


def scutil_proxy(keys=None, scoped=None, exit=0):
    """The scenario's `scutil --proxy`: a dictionary of `keys` (name -> printed value, in order)
    after the ExceptionsList macOS always prints, and an `__SCOPED__` block giving en0 the
    `scoped` keys (which kestrun must not read)."""
    lines = ["<dictionary> {", "  ExceptionsList : <array> {", "    0 : *.local",
             "    1 : 169.254/16", "  }", "  FTPPassive : 1"]
    lines += [f"  {name} : {value}" for name, value in (keys or {}).items()]
    if scoped is not None:
        lines += ["  __SCOPED__ : <dictionary> {", "    en0 : <dictionary> {"]
        lines += [f"      {name} : {value}" for name, value in scoped.items()]
        lines += ["    }", "  }"]
    lines.append("}")
    return {"stdout": "\n".join(lines) + "\n", "exit": exit}


# --- running programs ----------------------------------------------------

class SandboxTimeout(AssertionError):
    pass


@dataclasses.dataclass
class Result:
    argv: list
    rc: int
    stdout: str
    stderr: str

    @property
    def panic(self):
        """The message of the "panic: " line, or None."""
        for line in self.stderr.splitlines():
            if line.startswith("panic: "):
                return line[len("panic: "):]
        return None

    @property
    def log(self):
        """Messages of the date-and-time-stamped log lines, prefix removed."""
        return [m.group(1) for m in map(_LOG_LINE.match, self.stderr.splitlines()) if m]

    @property
    def lines(self):
        return self.stderr.splitlines()

    @property
    def messages(self):
        """Standard error up to and including the panic line, without log lines."""
        kept = []
        for line in self.lines:
            if _LOG_LINE.match(line):
                continue
            kept.append(line)
            if line.startswith("panic: "):
                break
        return kept


class Mac:
    def __init__(self, root, pki, binary=None):
        root = Path(root)
        self.pki = pki
        self.binary = Path(binary) if binary else kestrun_binary()
        self.library = root / "Library"
        self.tmp = root / "tmp"
        self.fake_log = root / "fakelog"
        self._scenario_file = root / "scenario.json"
        # kestrun, as root, runs only tools that root owns and no one else can write: a copy
        # with a fixed owner and mode, whatever the checkout's umask.
        self._fake_tool = root / "macos_tool"
        root.mkdir(parents=True, exist_ok=True)
        fake = fake_tool_binary()
        if not fake.is_file():
            raise AssertionError(f"fake macOS tools not found at {fake}: build them (make build) "
                                 "or set KESTRUN_FAKE_TOOL")
        shutil.copyfile(fake, self._fake_tool)
        self._fake_tool.chmod(0o755)
        for path, mode in ((self.library, 0o755), (self.tmp, 0o1777), (self.fake_log, 0o777)):
            path.mkdir(parents=True, exist_ok=True)
            path.chmod(mode)
        self.scenario = {}

    def run(self, *args, argv0=BINARY_IN_SANDBOX, **kwargs):
        """Run kestrun with `args`; argv0 is the absolute path it is started by."""
        if not Path(self.binary).is_file():
            raise AssertionError(f"kestrun binary not found at {self.binary}: build it or set KESTRUN_BIN")
        binds = [("--ro-bind", self.binary, argv0), *kwargs.pop("binds", ())]
        return self.exec([argv0, *args], binds=binds, **kwargs)

    def exec(self, argv, env=None, uid=None, readonly_library=False, timeout=120,
             stdin=None, umask=0o022, binds=(), cwd=None, stderr=None, pass_fds=(), wrapper=()):
        """Run argv (argv[0] an absolute path inside the sandbox) as root, or
        as a real unprivileged `uid`. env: extra variables, None unsets. cwd: the
        working directory inside the sandbox. stderr: where standard error goes
        instead of into the result. pass_fds: descriptors left open for argv[0]
        (bwrap passes them on). binds: more mounts, each a tuple of bwrap
        arguments. wrapper: a command line that runs the sandbox as its last
        arguments (for a private mount, say). Like launchd, the run starts
        with SIGPIPE at its default (subprocess restores what Python ignores)."""
        self._scenario_file.write_text(json.dumps(self.scenario))
        self._scenario_file.chmod(0o644)
        cmd = [*map(str, wrapper), *self._bwrap(env or {}, readonly_library, binds, cwd)]
        if uid is not None:
            # A real uid switch; a user namespace would map uid to root outside
            # and leave root-owned directories writable.
            cmd += ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        cmd += list(argv)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE if stderr is None else stderr,
                                start_new_session=True, umask=umask, pass_fds=pass_fds)
        try:
            out, err = proc.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            raise SandboxTimeout(f"{argv} still running after {timeout}s; stderr so far:\n"
                                 + (err or b"").decode(errors="replace"))
        return Result(list(argv), proc.returncode, out.decode(errors="surrogateescape"),
                      (err or b"").decode(errors="surrogateescape"))

    def _bwrap(self, env, readonly_library, binds, cwd=None):
        missing = set(self.scenario.get("missing", ()))
        cmd = ["bwrap", "--die-with-parent", "--unshare-pid",
               "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
               "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
               "--symlink", "usr/sbin", "/sbin",
               "--ro-bind", "/etc", "/etc", "--ro-bind", self.pki.hosts, "/etc/hosts",
               "--tmpfs", "/etc/ssl/certs",
               "--ro-bind", self.pki.ca_cert, "/etc/ssl/certs/ca-certificates.crt",
               "--tmpfs", "/usr/sbin"]
        for tool in SBIN_TOOLS:
            if tool not in missing:
                cmd += ["--ro-bind", self._fake_tool, f"/usr/sbin/{tool}"]
        # scutil only where the scenario gives its output: without it the tool is absent.
        if "scutil" in self.scenario:
            cmd += ["--ro-bind", self._fake_tool, "/usr/sbin/scutil"]
        cmd += ["--dir", "/fake/bin"]
        for tool in PATH_TOOLS:
            if tool not in missing:
                cmd += ["--ro-bind", self._fake_tool, f"/fake/bin/{tool}"]
        cmd += ["--bind", self.fake_log, "/fake/log",
                "--ro-bind", self._scenario_file, "/fake/scenario.json",
                "--ro-bind" if readonly_library else "--bind", self.library, "/Library",
                "--bind", self.tmp, "/tmp", "--dev", "/dev", "--proc", "/proc"]
        for mount in binds:  # ("--bind", src, dst), or ("--size", n, "--tmpfs", dst)
            cmd += mount
        if cwd is not None:
            cmd += ["--chdir", cwd]
        variables = {"PATH": "/fake/bin:/usr/bin:/bin"}
        if "TZ" in os.environ:
            variables["TZ"] = os.environ["TZ"]
        variables.update(env)
        cmd += ["--clearenv"]
        for name, value in variables.items():
            cmd += ["--unsetenv", name] if value is None else ["--setenv", name, value]
        return [str(c) for c in cmd]

    # --- what the run left behind ---

    def config_file(self):
        path = self.library / CONFIG_FILE
        return path.read_bytes() if path.exists() else None

    def packages(self):
        """Package files left under /tmp (host paths)."""
        return sorted(self.tmp.glob("*/Tarvex.pkg"))

    def calls(self):
        """Every fake tool call in order: dicts with tool, argv, args, env, stdin, fds, uid,
        the signals blocked and ignored as it started (sigblk, sigign) and those its parent
        ignored while it ran (parent_sigign), as masks with bit n-1 for signal n (installer
        and pkgutil also package and sha256)."""
        path = self.fake_log / "calls.jsonl"
        if not path.exists():
            return []
        calls = [json.loads(line) for line in path.read_text().splitlines()]
        for call in calls:
            call["args"] = call["argv"][1:]
        return calls

    def all_tool_calls(self):
        """[(tool, args)] in call order."""
        return [(c["tool"], c["args"]) for c in self.calls()]

    def tool_calls(self, name):
        """Argument lists (without argv[0]) of each call of `name`."""
        return [c["args"] for c in self.calls() if c["tool"] == name]

    def installer_calls(self):
        return [c for c in self.calls() if c["tool"] == "installer"]

    def pkgutil_calls(self):
        return [c for c in self.calls() if c["tool"] == "pkgutil"]
