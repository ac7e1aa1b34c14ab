import pathlib

DIST = pathlib.Path(__file__).resolve().parents[2] / "dist"


def pytest_terminal_summary(terminalreporter):
    """Reports the size of each macOS deliverable after the checks."""
    for name in ("kestrun-amd64", "kestrun-arm64"):
        binary = DIST / name
        size = f"{binary.stat().st_size} bytes" if binary.is_file() else "missing"
        terminalreporter.write_line(f"dist/{name}: {size}")
