#!/usr/bin/env python3
"""Compares toolchain/libcurl.tbd, the stub of the Mac's /usr/lib/libcurl.4.dylib, with the
libcurl functions the program's sources name.

The stub must list exactly those functions: one the sources use but the stub lacks fails the
macOS link, one the stub lists but nothing uses is dead weight that hides the real list. Every
listed function must also exist in libcurl 7.64.1, the oldest libcurl the program meets (macOS 11).

Usage: curl_stub.py [REPO]   prints the differences and exits 1 when there are any.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "toolchain" / "libcurl.tbd"
# The program's code; tests and tools are not linked into the Mac binaries.
SOURCE_DIRS = ("agent-installer", "common", "http", "netproxy")
SOURCE_SUFFIXES = {".cpp", ".cc", ".h", ".hpp"}

# Every function that libcurl 7.64.1's public headers declare (curl.h, easy.h, multi.h, urlapi.h,
# mprintf.h). Later releases added, for example, curl_multi_poll (7.66), curl_multi_wakeup (7.68),
# curl_easy_option_* (7.73), curl_url_strerror (7.80), curl_easy_header (7.83), curl_ws_* (7.86).
LIBCURL_7_64_1 = frozenset("""
curl_strequal curl_strnequal curl_mime_init curl_mime_free curl_mime_addpart curl_mime_name
curl_mime_filename curl_mime_type curl_mime_encoder curl_mime_data curl_mime_filedata
curl_mime_data_cb curl_mime_subparts curl_mime_headers curl_formadd curl_formget curl_formfree
curl_getenv curl_version curl_easy_escape curl_escape curl_easy_unescape curl_unescape curl_free
curl_global_init curl_global_init_mem curl_global_cleanup curl_global_sslset curl_slist_append
curl_slist_free_all curl_getdate curl_share_init curl_share_setopt curl_share_cleanup
curl_version_info curl_easy_strerror curl_share_strerror curl_easy_pause
curl_easy_init curl_easy_setopt curl_easy_perform curl_easy_cleanup curl_easy_getinfo
curl_easy_duphandle curl_easy_reset curl_easy_recv curl_easy_send curl_easy_upkeep
curl_multi_init curl_multi_add_handle curl_multi_remove_handle curl_multi_fdset curl_multi_wait
curl_multi_perform curl_multi_cleanup curl_multi_info_read curl_multi_strerror curl_multi_socket
curl_multi_socket_action curl_multi_socket_all curl_multi_timeout curl_multi_setopt
curl_multi_assign curl_pushheader_bynum curl_pushheader_byname
curl_url curl_url_cleanup curl_url_dup curl_url_get curl_url_set
curl_mprintf curl_mfprintf curl_msprintf curl_msnprintf curl_mvprintf curl_mvfprintf
curl_mvsprintf curl_mvsnprintf curl_maprintf curl_mvaprintf
""".split())

_COMMENT_OR_TEXT = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
_CURL_NAME = re.compile(r"\bcurl_[A-Za-z0-9_]+\b")
_DECLARED = re.compile(r"CURL_EXTERN[^;(]*?\b(curl_[A-Za-z0-9_]+)\s*\(", re.S)
_DEPRECATED = re.compile(r'CURL_DEPRECATED\(\s*[^,)]*,\s*"[^"]*"\s*\)')


def header_functions(include_roots=("/usr/include",)):
    """The functions libcurl's installed headers declare (`CURL_EXTERN ... curl_x(`); the other
    curl_* names there (types, callbacks, enums) are not link symbols."""
    names = set()
    for include in include_roots:
        for header in sorted(pathlib.Path(include).glob("**/curl/*.h")):
            text = _DEPRECATED.sub(" ", header.read_text(errors="replace"))
            names.update(_DECLARED.findall(text))
    return names


def used_functions(root=ROOT, functions=None):
    """libcurl functions named in the program's sources, comments and string literals left out."""
    functions = header_functions() if functions is None else functions
    names = set()
    for directory in SOURCE_DIRS:
        for path in sorted((root / directory).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            code = _COMMENT_OR_TEXT.sub(" ", path.read_text(errors="replace"))
            names.update(n for n in _CURL_NAME.findall(code) if n in functions)
    return names


def stub_symbols(stub=STUB):
    """The C names (leading underscore dropped) the stub exports, for both architectures."""
    text = stub.read_text()
    symbols = re.findall(r"symbols:\s*\[([^\]]*)\]", text)
    names = set()
    for block in symbols:
        for item in block.replace("\n", " ").split(","):
            item = item.strip().strip("'\"")
            if item:
                names.add(item[1:] if item.startswith("_") else item)
    return names


def problems(root=ROOT, stub=STUB):
    functions = header_functions()
    if "curl_easy_init" not in functions:
        return ["libcurl's headers were not found under /usr/include (libcurl4-openssl-dev)"]
    used, listed = used_functions(root, functions), stub_symbols(stub)
    found = []
    for name in sorted(used - listed):
        found.append(f"{name}: used by the sources, missing from {stub.name} (the macOS link fails)")
    for name in sorted(listed - used):
        found.append(f"{name}: listed in {stub.name}, used nowhere in the sources")
    for name in sorted((used | listed) - LIBCURL_7_64_1):
        found.append(f"{name}: not in libcurl 7.64.1 (macOS 11)")
    return found


def main(argv):
    root = pathlib.Path(argv[1]).resolve() if len(argv) > 1 else ROOT
    found = problems(root, root / "toolchain" / "libcurl.tbd")
    for line in found:
        print(f"curl stub: {line}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
