"""What the checks of the macOS deliverables share: where they are and what they must say."""

import pathlib
import re
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
PROGRAMS = ("kestrun", "kestrun-probe")
NAMES = tuple(f"{program}-{arch}" for program in PROGRAMS for arch in ("amd64", "arm64", "universal"))


def lipo():
    """llvm-lipo; Debian installs it versioned only (llvm-lipo-14)."""
    found = shutil.which("llvm-lipo") or max(
        (str(p) for p in pathlib.Path("/usr/bin").glob("llvm-lipo-[0-9]*")),
        key=lambda p: int(re.search(r"(\d+)$", p).group(1)), default=None)
    assert found, "no llvm-lipo: install Debian's llvm (scripts/setup.sh does)"
    return found


def commit(tree=ROOT):
    """The full id of the tree's HEAD, or "unknown" when the tree is no git checkout."""
    result = subprocess.run(["git", "-C", str(tree), "rev-parse", "--show-toplevel", "HEAD"],
                            capture_output=True, text=True)
    lines = result.stdout.split()
    if result.returncode or len(lines) != 2 or pathlib.Path(lines[0]).resolve() != tree.resolve():
        return "unknown"
    return lines[1]


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^project\(kestrun VERSION (\S+)", text, re.M).group(1)


def cached_setting(arch, name, tree=ROOT):
    """The value of `name` in the CMake cache of `tree`'s dist-<arch> build, or None."""
    cache = (tree / f"build-dist-{arch}" / "CMakeCache.txt").read_text()
    for line in cache.splitlines():
        if line.startswith(f"{name}:"):
            return line.split("=", 1)[1]
    return None


def signer(team):
    """How the what(1) text names the package signers a binary built with `team` accepts."""
    return f"team {team}" if team else "any trusted signer"


def schemes(https_only):
    """How the what(1) text says whether a binary fetches plain http."""
    return "https only" if https_only == "ON" else "http and https"


def expected_what(tree=ROOT, arch="arm64", program="kestrun"):
    """The text what(1) must print for `program`'s dist-<arch> binary built from `tree`."""
    team = cached_setting(arch, "KESTRUN_PKG_TEAM_ID", tree)
    https_only = cached_setting(arch, "KESTRUN_HTTPS_ONLY", tree)
    return f"{program} {version()} ({commit(tree)}) {signer(team)}, {schemes(https_only)}"
