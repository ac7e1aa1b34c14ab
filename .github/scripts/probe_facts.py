#!/usr/bin/env python3
"""Compares kestrun-probe's JSON report with what the Mac's own tools say.

usage: probe_facts.py REPORT.json OS_TEXT HARDWARE BUILD_ARCH TRANSLATED SERVICES_FILE
OS_TEXT is "macOS <sw_vers -productVersion> (<sw_vers -buildVersion>)", HARDWARE the machine's
architecture, BUILD_ARCH the slice that ran, TRANSLATED "true" or "false", SERVICES_FILE the
service names networksetup -listnetworkserviceorder lists, one a line. Prints each difference;
exits 1 when there is one.
"""

import json
import sys


def main():
    report_path, os_text, hardware, build_arch, translated, services_path = sys.argv[1:7]
    with open(report_path, encoding="utf-8") as source:
        report = json.load(source)
    with open(services_path, encoding="utf-8") as source:
        services = [line.rstrip("\n") for line in source if line.strip()]
    expected = [
        ("system.os", report["system"]["os"], os_text),
        ("system.hardware", report["system"]["hardware"], hardware),
        ("system.translated", report["system"]["translated"], translated == "true"),
        ("build.architecture", report["build"]["architecture"], build_arch),
        ("proxy.services", [s["name"] for s in report["proxy"]["services"]], services),
        ("problems", report["problems"], []),
    ]
    differences = [(key, got, want) for key, got, want in expected if got != want]
    if not services:
        differences.append(("networksetup", "no service listed", "at least one"))
    if not report["proxy"]["active_device"]:
        differences.append(("proxy.active_device", "", "the device ifconfig reports active"))
    for key, got, want in differences:
        print(f"probe_facts: {key}: {got!r}, expected {want!r}")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
