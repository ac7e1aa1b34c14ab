"""Checks the macOS deliverables that `make dist` wrote, by reading the Mach-O files: nothing on
this machine can run them. Run by `make dist-check` (part of `make test`), after `make dist`."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "toolchain"))
import curl_stub  # noqa: E402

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

# deliverable, the CPU type llvm-objdump names, the proxy rule it must have compiled in
DELIVERABLES = [
    ("kestrun-amd64", "X86_64", "yes"),  # Intel: https through the HTTP proxy when only it is set
    ("kestrun-arm64", "ARM64", "no"),  # Apple silicon: https goes direct then
]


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


@pytest.fixture(params=DELIVERABLES, ids=[d[0] for d in DELIVERABLES])
def deliverable(request):
    name, cpu, rule = request.param
    binary = ROOT / "dist" / name
    assert binary.is_file(), f"{binary} is missing: run `make dist`"
    return binary, cpu, rule


def test_header_names_the_cpu_and_an_executable(deliverable):
    binary, cpu, _ = deliverable
    header, _ = load_commands(binary)
    magic, cputype, _, _, filetype = header[:5]
    assert (magic, cputype, filetype) == ("MH_MAGIC_64", cpu, "EXECUTE")


def test_targets_macos_11(deliverable):
    binary, _, _ = deliverable
    _, commands = load_commands(binary)
    builds = [c for c in commands if c["cmd"] == "LC_BUILD_VERSION"]
    assert [(b["platform"], b["minos"]) for b in builds] == [("macos", "11.0")]
    # The older form of the same statement must not contradict it.
    assert not [c for c in commands if c["cmd"].startswith("LC_VERSION_MIN")]


def test_links_only_libsystem_and_the_system_libcurl_and_zlib(deliverable):
    binary, _, _ = deliverable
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


def test_arm64_is_signed(deliverable):
    # Apple silicon Macs refuse to run code with no signature at all; the linker signs ad hoc.
    binary, cpu, _ = deliverable
    _, commands = load_commands(binary)
    signed = any(c["cmd"] == "LC_CODE_SIGNATURE" for c in commands)
    assert signed or cpu != "ARM64"


def test_compiled_in_proxy_rule(deliverable, tmp_path):
    binary, _, rule = deliverable
    section = tmp_path / "rule"
    subprocess.run(["llvm-objcopy", f"--dump-section=__TEXT,__kestrun_rule={section}",
                    str(binary), str(tmp_path / "copy")], check=True)
    assert section.read_bytes() == f"kestrun-proxy-rule: https-via-http-proxy={rule}\0".encode()


def test_imports_exactly_the_stubs_curl_functions(deliverable):
    binary, _, _ = deliverable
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
    binary, _, _ = deliverable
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
    # Debug maps would name this machine's directories in a binary shipped to every Mac.
    binary, _, _ = deliverable
    assert str(ROOT).encode() not in binary.read_bytes()
