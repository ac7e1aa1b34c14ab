# Entry points; the build itself is CMake (see CMakePresets.json).
.PHONY: setup build build-asan build-teamid unit e2e test demo fuzz dist release dist-check bench

# End-to-end runs happen in a private network namespace, so the local servers can take
# 127.0.0.1:443 without touching the machine.
IN_NETNS = unshare --net -- sh -c 'ip link set lo up && exec "$$0" "$$@"'
PYTEST = /usr/bin/python3 -m pytest
PYTEST_ARGS ?=

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default

build-asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan

# The same program built to require the package signer's Team ID ABCDE12345.
build-teamid: setup
	cmake --preset teamid >/dev/null
	cmake --build --preset teamid

unit: build build-asan
	ctest --preset default
	ctest --preset asan

e2e: build build-teamid
	$(IN_NETNS) $(PYTEST) -q tests/e2e $(PYTEST_ARGS)

test: unit dist-check e2e

demo: build
	$(IN_NETNS) /usr/bin/python3 tests/e2e/demo.py

# Download, overhead and startup figures (see BENCHMARKS.md); BENCH_QUICK=1 for a short pass.
bench: build
	$(IN_NETNS) /usr/bin/python3 tests/bench/bench.py

# FUZZ_SECONDS=600 make fuzz for a longer run; FUZZ_TARGETS="args" for a subset.
fuzz: setup
	bash scripts/fuzz.sh

# The macOS deliverables dist/kestrun-amd64, dist/kestrun-arm64 and dist/kestrun-universal (both
# in one file), and dist/SHA256SUMS; cross-built with zig.
dist: setup
	bash toolchain/dist.sh

# A release: the deliverables of `make dist`, built to accept only packages signed with a Developer
# ID of the team KESTRUN_PKG_TEAM_ID (in the environment or on the command line). Without a
# Team ID, or with one that is not 10 upper-case letters and digits, nothing is built.
TEAM_ID_PATTERN = $(subst x,[A-Z0-9],xxxxxxxxxx)
release:
	@case "$$KESTRUN_PKG_TEAM_ID" in \
	  $(TEAM_ID_PATTERN)) ;; \
	  "") echo "release: KESTRUN_PKG_TEAM_ID is not set: a release accepts only packages signed" \
	        "by the publisher's team; build it with KESTRUN_PKG_TEAM_ID=<Team ID> make release" \
	        "(make dist builds without one, for tests)" >&2; exit 2 ;; \
	  *) echo "release: KESTRUN_PKG_TEAM_ID=$$KESTRUN_PKG_TEAM_ID is not a Team ID" \
	        "(10 upper-case letters and digits)" >&2; exit 2 ;; \
	esac
	$(MAKE) dist

# Reads the Mach-O binaries back (architecture, macOS 11.0, linked dylibs, the proxy rule, the
# signature, the what(1) text, the universal file's slices) and builds them again in another
# directory to compare the bytes.
dist-check: dist
	$(PYTEST) -q tests/dist
