"""A build that requires the package signer's Team ID (build/teamid/kestrun, Team ID
ABCDE12345): only a Developer ID signature of that team, anchored at Apple's root, is
installed; a root the Mac trusts locally cannot mint one."""
import re

import pytest

from common import ARGS, PINNED_BINARY, STRICT_BINARY
import sandbox
from servers import standard_routes

DEVELOPER_ID = "signed by a developer certificate issued by Apple for distribution"
SIGNER = "Developer ID Installer: Example Corp (ABCDE12345)"
INSPECTION_ROOT = "Corp TLS Inspection Root"


@pytest.fixture
def pinned_mac(tmp_path, ca):
    return sandbox.Mac(tmp_path, ca, binary=PINNED_BINARY)


@pytest.mark.parametrize("binary, policy", [
    (sandbox.kestrun_binary(), "any trusted signer, http and https"),
    (PINNED_BINARY, "team ABCDE12345, http and https"),
    (STRICT_BINARY, "any trusted signer, https only"),
], ids=["any-signer", "pinned", "strict"])
def test_what_text_names_the_signers_and_schemes_accepted(binary, policy):
    # What what(1) prints (up to a quote, ">", newline, backslash or NUL after "@(#)"); the
    # Linux build may hold it twice, once more in its debug information.
    found = set(re.findall(rb"@\(#\)([^\">\n\\\0]*)", binary.read_bytes()))
    assert len(found) == 1, found
    assert re.fullmatch(r"kestrun \S+ \((?:[0-9a-f]{40}|unknown)\) " + policy, found.pop().decode())


def test_developer_id_of_the_team_under_apple_root_is_installed(pinned_mac, server):
    standard_routes(server)
    result = pinned_mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert len(pinned_mac.installer_calls()) == 1


@pytest.mark.parametrize("pkgutil, reason", [
    # A TLS-inspection root the Mac trusts locally signs "Anything (ABCDE12345)".
    ({"status": "signed by a certificate trusted by Mac OS X",
      "chain": ["Developer ID Installer: Anything (ABCDE12345)", INSPECTION_ROOT]},
     "Status: signed by a certificate trusted by Mac OS X (Team ID ABCDE12345 requires a "
     "Developer ID signature issued by Apple)"),
    ({"chain": [SIGNER, "Developer ID Certification Authority", "Apple Root CA"],
      "fingerprints": {"Apple Root CA": "3E" * 32}},
     'certificate chain ends at "Apple Root CA" (SHA-256 ' + "3E" * 32 + "), not at Apple Root CA"),
    ({"team": "Other Corp (ZZZZZ99999)"},
     'signed by "Developer ID Installer: Other Corp (ZZZZZ99999)", not by Team ID ABCDE12345'),
    ({"status": "signed Apple Software"},
     "Status: signed Apple Software (Team ID ABCDE12345 requires a Developer ID signature "
     "issued by Apple)"),
    # A certificate name whose first line ends in the team and goes on on a second line.
    ({"team": "Other Corp (ABCDE12345)\nOther Corp (ZZZZZ99999)"},
     "pkgutil's certificate chain is not in the form pkgutil prints"),
], ids=["local-root", "apple-root-name-other-key", "other-team", "apple-software",
        "name-on-two-lines"])
def test_other_signers_are_refused(pinned_mac, server, pkgutil, reason):
    standard_routes(server)
    pinned_mac.scenario = {"pkgutil": pkgutil}
    result = pinned_mac.run(*ARGS)
    assert result.rc == 2
    [package] = pinned_mac.packages()
    path = "/tmp/" + str(package.relative_to(pinned_mac.tmp))
    assert result.panic == f"package {path} failed the signature check: {reason}"
    assert len(pinned_mac.pkgutil_calls()) == 1
    assert pinned_mac.installer_calls() == []
