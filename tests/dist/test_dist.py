"""Checks the macOS deliverables that `make dist` wrote, by reading the Mach-O files: nothing on
this machine can run them. Run by `make dist-check` (part of `make test`), after `make dist`.
Each check runs on the two single-architecture files and on both slices of the universal one."""

import hashlib
import os
import pathlib
import re
import subprocess
import sys
import typing

import pytest

from deliverables import DIST, NAMES, PROGRAMS, ROOT, expected_what, lipo

sys.path.insert(0, str(ROOT / "toolchain"))
import curl_stub  # noqa: E402
import macho_sign  # noqa: E402

LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
LIBCURL = "/usr/lib/libcurl.4.dylib"
LIBZ = "/usr/lib/libz.1.dylib"
ZLIB_STUB = ROOT / "toolchain" / "libz.tbd"
# zlib 1.2.11's (macOS 11) decompression functions; the program only decodes gzip bodies.
ZLIB_1_2_11_INFLATE = frozenset("""
inflate inflateEnd inflateInit_ inflateInit2_ inflateReset inflateReset2 inflateResetKeep
inflateSetDictionary inflateGetDictionary inflateSync inflateCopy inflatePrime inflateMark
inflateGetHeader inflateValidate inflateCodesUsed inflateUndermine inflateBackInit_ inflateBack
inflateBackEnd zlibVersion zError crc32 adler32
""".split())

# The architectures of each program's deliverables: the file's suffix, the CPU type llvm-objdump
# names, the proxy rule it must have compiled in.
ARCHS = [
    ("amd64", "X86_64", "yes"),  # Intel: https through the HTTP proxy when only it is set
    ("arm64", "ARM64", "no"),  # Apple silicon: https goes direct then
]
SLICE = {"amd64": "x86_64", "arm64": "arm64"}  # the universal file's name for each


class Deliverable(typing.NamedTuple):
    program: str  # kestrun or kestrun-probe: the name the signature and what(1) give
    binary: pathlib.Path
    cpu: str
    rule: str
    arch: str  # the dist-<arch> build it comes from


# Each program's two files and both slices of its universal file, read back with llvm-lipo -thin.
DELIVERABLE_IDS = [(program, arch, universal) for program in PROGRAMS for arch, _, _ in ARCHS
                   for universal in (False, True)]


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def load_commands(binary):
    """The load commands of `llvm-objdump --macho --private-headers`, each as a dict of its
    `key value` lines (dylib entries also under 'name'), plus the header line's fields."""
    text = run("llvm-objdump", "--macho", "--private-headers", str(binary))
    header = re.search(r"^\s*magic cputype.*\n(.*)$", text, re.M).group(1).split()
    commands = []
    for block in re.split(r"^Load command \d+\n", text, flags=re.M)[1:]:
        fields = {}
        for line in block.splitlines():
            key, _, value = line.strip().partition(" ")
            fields.setdefault(key, value.strip())
        commands.append(fields)
    return header, commands


def dist_file(name):
    binary = DIST / name
    assert binary.is_file(), f"{binary} is missing: run `make dist`"
    return binary


@pytest.fixture(scope="session")
def slices(tmp_path_factory):
    """Each universal file's slices, each extracted into a file of its own: {(program, arch): path}."""
    directory = tmp_path_factory.mktemp("slices")
    extracted = {}
    for program in PROGRAMS:
        universal = dist_file(f"{program}-universal")
        for arch, _, _ in ARCHS:
            extracted[program, arch] = directory / f"{program}-{arch}"
            run(lipo(), "-thin", SLICE[arch], str(universal), "-output",
                str(extracted[program, arch]))
    return extracted


@pytest.fixture(params=DELIVERABLE_IDS,
                ids=[f"{p}-universal:{SLICE[a]}" if u else f"{p}-{a}" for p, a, u in DELIVERABLE_IDS])
def deliverable(request):
    program, arch, universal = request.param
    [(cpu, rule)] = [(cpu, rule) for name, cpu, rule in ARCHS if name == arch]
    binary = (request.getfixturevalue("slices")[program, arch] if universal
              else dist_file(f"{program}-{arch}"))
    return Deliverable(program, binary, cpu, rule, arch)


def test_header_names_the_cpu_and_an_executable(deliverable):
    header, _ = load_commands(deliverable.binary)
    magic, cputype, _, _, filetype = header[:5]
    assert (magic, cputype, filetype) == ("MH_MAGIC_64", deliverable.cpu, "EXECUTE")


def test_targets_macos_11(deliverable):
    binary = deliverable.binary
    _, commands = load_commands(binary)
    builds = [c for c in commands if c["cmd"] == "LC_BUILD_VERSION"]
    assert [(b["platform"], b["minos"]) for b in builds] == [("macos", "11.0")]
    # The older form of the same statement must not contradict it.
    assert not [c for c in commands if c["cmd"].startswith("LC_VERSION_MIN")]


def test_links_only_libsystem_and_the_system_libcurl_and_zlib(deliverable):
    binary = deliverable.binary
    text = run("llvm-objdump", "--macho", "--dylibs-used", str(binary))
    dylibs = {line.split(" (")[0].strip() for line in text.splitlines()[1:] if line.strip()}
    # libc++ is linked in statically: a Mac has no libc++ of zig's making.
    assert dylibs == {LIBSYSTEM, LIBCURL, LIBZ}
    versions = {}
    for dylib in (LIBCURL, LIBZ):
        found = re.search(re.escape(dylib) + r" \(compatibility version ([\d.]+), "
                          r"current version ([\d.]+)\)", text)
        versions[dylib] = found.groups()
    assert versions == {LIBCURL: ("7.0.0", "9.0.0"), LIBZ: ("1.0.0", "1.2.11")}


@pytest.mark.parametrize("program", PROGRAMS)
def test_universal_holds_both_deliverables_unchanged(slices, program):
    archs = run(lipo(), "-archs", str(dist_file(f"{program}-universal"))).split()
    assert sorted(archs) == sorted(SLICE.values())
    for arch, _, _ in ARCHS:
        assert slices[program, arch].read_bytes() == dist_file(f"{program}-{arch}").read_bytes(), arch


def test_signed_ad_hoc(deliverable):
    # Apple silicon Macs refuse to run code with no signature at all (zig's linker signs arm64);
    # the Intel build is signed the same way after the link, so both look alike to tools.
    binary = deliverable.binary
    _, commands = load_commands(binary)
    assert [c["cmd"] for c in commands][-1] == "LC_CODE_SIGNATURE"
    assert macho_sign.problems(binary.read_bytes(), deliverable.program) == []


def test_signature_check_notices_a_changed_byte(tmp_path):
    data = bytearray(dist_file("kestrun-amd64").read_bytes())
    signed_at = macho_sign.read_signature(data)["dataoff"]
    for offset in (0x2000, signed_at - 1):  # in __TEXT; the last byte the signature covers
        changed = bytearray(data)
        changed[offset] ^= 1
        assert any("page hashes differ" in p for p in macho_sign.problems(changed, "kestrun"))


@pytest.mark.parametrize("program", PROGRAMS)
def test_signer_writes_the_signature_zigs_linker_writes(program):
    # Stripped of zig's own signature and signed again, the arm64 binary is byte for byte what
    # zig wrote: the Intel binary's signature follows the same rules (with 4 KiB pages).
    signed_by_zig = dist_file(f"{program}-arm64").read_bytes()
    unsigned = macho_sign.strip_signature(signed_by_zig)
    assert macho_sign.read_signature(unsigned) is None
    assert macho_sign.sign(unsigned, program) == signed_by_zig


def test_names_its_version_commit_and_signer_to_what(deliverable):
    # what(1) prints what follows each "@(#)" up to a quote, ">", newline, backslash or NUL.
    # The signer part follows the Team ID the binary was built with.
    data = deliverable.binary.read_bytes()
    found = [m.group(1).decode() for m in re.finditer(rb"@\(#\)([^\">\n\\\0]*)", data)]
    assert found == [expected_what(arch=deliverable.arch, program=deliverable.program)]
    version = expected_what().split()[1]
    assert f"kestrun/{version}\0".encode() in data  # the user agent


def test_sha256sums_lists_every_deliverable():
    lines = (DIST / "SHA256SUMS").read_text().splitlines()
    assert lines == [f"{hashlib.sha256(dist_file(n).read_bytes()).hexdigest()}  {n}" for n in NAMES]


def test_compiled_in_proxy_rule(deliverable, tmp_path):
    binary, rule = deliverable.binary, deliverable.rule
    section = tmp_path / "rule"
    subprocess.run(["llvm-objcopy", f"--dump-section=__TEXT,__kestrun_rule={section}",
                    str(binary), str(tmp_path / "copy")], check=True)
    assert section.read_bytes() == f"kestrun-proxy-rule: https-via-http-proxy={rule}\0".encode()


def test_imports_exactly_the_stubs_curl_functions(deliverable):
    binary = deliverable.binary
    undefined = run("llvm-nm", "--undefined-only", "--just-symbol-name", str(binary)).split()
    imported = {name[1:] for name in undefined if name.startswith("_curl_")}
    assert imported == curl_stub.stub_symbols()


def imports_by_library(binary):
    """The binary's undefined symbols (C names), keyed by the short name of the dylib each is
    bound to (`llvm-nm -m`: "(undefined) external _inflate (from libz)")."""
    text = run("llvm-nm", "-m", "--undefined-only", str(binary))
    imports = {}
    for name, library in re.findall(r"external _(\S+) \(from (\S+)\)", text):
        imports.setdefault(library, set()).add(name)
    return imports


def test_imports_exactly_the_stubs_zlib_functions(deliverable):
    binary = deliverable.binary
    imports = imports_by_library(binary)
    # A zlib function the code calls but the stub lacks fails the link; one the stub lists but
    # the code no longer calls is dead weight that hides the real list.
    assert imports.get("libz") == curl_stub.stub_symbols(ZLIB_STUB)
    assert set(imports) == {"libSystem", "libcurl", "libz"}


def test_zlib_stub_lists_only_zlib_1_2_11_functions():
    listed = curl_stub.stub_symbols(ZLIB_STUB)
    assert listed and listed <= ZLIB_1_2_11_INFLATE
    text = ZLIB_STUB.read_text()
    assert "install-name:    '/usr/lib/libz.1.dylib'" in text
    assert "targets:         [ x86_64-macos, arm64-macos ]" in text


def test_stub_lists_exactly_the_curl_functions_the_sources_use():
    assert curl_stub.problems() == []


def test_stub_check_finds_a_missing_and_an_unused_function(tmp_path):
    (tmp_path / "common").mkdir()
    (tmp_path / "common" / "client.cpp").write_text(
        '// curl_easy_reset in a comment is no use\n'
        'auto* h = curl_easy_init(); curl_easy_perform(h); const char* s = "curl_free";\n'
        "curl_off_t size = 0; curl_multi_poll(nullptr, nullptr, 0, 0, nullptr);\n")
    stub = tmp_path / "libcurl.tbd"
    stub.write_text("exports:\n  - targets: [ x86_64-macos, arm64-macos ]\n"
                    "    symbols: [ _curl_easy_init, _curl_easy_cleanup,\n"
                    "               _curl_multi_poll ]\n")
    assert curl_stub.problems(tmp_path, stub) == [
        "curl_easy_perform: used by the sources, missing from libcurl.tbd (the macOS link fails)",
        "curl_easy_cleanup: listed in libcurl.tbd, used nowhere in the sources",
        "curl_multi_poll: not in libcurl 7.64.1 (macOS 11)",
    ]


def test_names_no_build_paths(deliverable):
    # Debug maps would name this machine's directories in a binary shipped to every Mac: the
    # tree (zig too lies in it, under node_modules) and zig's cache, where libc++ is built.
    binary = deliverable.binary
    data = binary.read_bytes()
    zig_cache = os.environ.get("ZIG_GLOBAL_CACHE_DIR") or pathlib.Path(
        os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") / "zig"
    for path in (ROOT, zig_cache):
        assert str(path).encode() not in data, path


@pytest.mark.parametrize("name", NAMES)
def test_size_stays_within_its_limit(name):
    # A slice at most 1 MiB, a universal file (two slices) at most 2 MiB. The PAC engine is the
    # largest part: a Duktape option or a symbol table that comes back shows here first.
    limit = (2 if name.endswith("universal") else 1) << 20
    size = (DIST / name).stat().st_size
    assert size <= limit, f"{name} is {size} bytes, over {limit}"
