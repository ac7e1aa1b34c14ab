"""What the end-to-end tests share: the usual command line, the hosts and addresses of the
version service and the package, the configuration file's path, and small helpers that read
what a run left behind."""

from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# The builds the suite runs besides build/kestrun (or KESTRUN_BIN): Team ID ABCDE12345, and
# https only with packages of at most 65536 bytes.
PINNED_BINARY = REPO / "build" / "teamid" / "kestrun"
STRICT_BINARY = REPO / "build" / "strict" / "kestrun"

ARGS = ["realm=prod", "orgid=42"]
PROD = "versions.prod.tarvex.example"
FILES = "files.tarvex.example"
UNTRUSTED_HOST = "untrusted.tarvex.example"   # served with a certificate no CA vouches for
VERSION_PATH = "/api/get_latest_agent_version/"
QUERY_URL = f"https://{PROD}{VERSION_PATH}?orgid=42&realm=prod"
PACKAGE_URL = f"https://{FILES}/Tarvex.pkg"
CONFIG_FILE = "Tarvex/config/.tvx_agent_config"   # under /Library
# The first line of `networksetup -listnetworkserviceorder`.
HEADER = "An asterisk (*) denotes that a network service is disabled.\n"


def only_package(mac):
    """The one package file a run left under /tmp (a host path)."""
    [package] = mac.packages()
    return package


def sandbox_path(mac, host_path):
    """The path inside the sandbox of a file under its /tmp."""
    return "/tmp/" + str(host_path.relative_to(mac.tmp))


def download_failure(url, error):
    """Standard error's messages when the download of `url` fails with `error`."""
    return [f"Downloading agent: {url}", f"Error while downloading {url} - {error}", f"panic: {error}"]
