from deliverables import DIST, NAMES


def pytest_terminal_summary(terminalreporter):
    """Reports the size of each macOS deliverable after the checks."""
    for name in NAMES:
        binary = DIST / name
        size = f"{binary.stat().st_size} bytes" if binary.is_file() else "missing"
        terminalreporter.write_line(f"dist/{name}: {size}")
