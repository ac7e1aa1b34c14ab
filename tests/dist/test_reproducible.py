"""The macOS build is reproducible: the same sources built again from another directory give the
same bytes, so a path, a time or a random id that reaches the binaries fails here. Also how the
commit reaches the what(1) text. Run by `make dist-check` after `make dist` (which these builds
reuse zig's cache of: each takes seconds to a few minutes, not the first build's long while)."""

import hashlib
import os
import shutil
import subprocess

import pytest

from deliverables import DIST, NAMES, PROGRAMS, ROOT, cached_setting, commit, expected_what

SETTINGS = ("KESTRUN_PKG_TEAM_ID", "KESTRUN_VERSION_URL_TEMPLATE", "KESTRUN_HTTPS_ONLY",
            "KESTRUN_MAX_PACKAGE_BYTES")


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout


def source_files(tree):
    """The tree's files a clone would hold, with the changes not yet committed: tracked and
    untracked files, minus what .gitignore names (builds, dist, node_modules)."""
    listed = run("git", "-C", str(tree), "ls-files", "-z", "--cached", "--others",
                 "--exclude-standard").split("\0")
    return sorted({name for name in listed if name and (tree / name).is_file()})


def copy_tree(tree, copy):
    """A git clone of `tree`'s HEAD at `copy`, its files then made those of `tree`, so the copy
    builds what `tree` holds now under another name. zig comes from `tree`'s node_modules (the
    binaries must not name it either: test_dist checks that)."""
    run("git", "clone", "--quiet", "--shared", "--no-checkout", str(tree), str(copy))
    run("git", "-C", str(copy), "reset", "--quiet", commit(tree))
    for name in source_files(tree):
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(tree / name, copy / name, follow_symlinks=False)
    (copy / "node_modules").symlink_to(tree / "node_modules")


@pytest.fixture(scope="module")
def second_build(tmp_path_factory):
    """dist/ built again by toolchain/dist.sh in a copy of the tree with another name, with the
    settings of the first build: {file name: bytes}, and the copy's path."""
    if commit() == "unknown":
        pytest.skip("the copy is made with git: this tree is no git checkout")
    copy = tmp_path_factory.mktemp("rebuild") / "kestrun-elsewhere"
    assert copy.name != ROOT.name
    copy_tree(ROOT, copy)
    env = dict(os.environ)
    for name in SETTINGS:
        values = {cached_setting(arch, name) for arch in ("amd64", "arm64")}
        assert len(values) == 1, f"dist-amd64 and dist-arm64 were built with different {name}"
        env[name] = values.pop() or ""
    subprocess.run(["bash", "toolchain/dist.sh"], cwd=copy, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return {name: (copy / "dist" / name).read_bytes() for name in NAMES + ("SHA256SUMS",)}, copy


def test_second_build_elsewhere_is_byte_identical(second_build):
    built, _ = second_build
    digests = {name: hashlib.sha256(data).hexdigest() for name, data in built.items()}
    assert digests == {name: hashlib.sha256((DIST / name).read_bytes()).hexdigest()
                       for name in built}


def test_new_commit_shows_at_the_next_build(second_build):
    _, copy = second_build
    run("git", "-C", str(copy), "-c", "user.name=kestrun", "-c", "user.email=dev@kestrun.invalid",
        "commit", "--quiet", "--allow-empty", "-m", "another commit")
    assert commit(copy) != commit()
    run("cmake", "--build", "--preset", "dist-arm64", cwd=copy)
    for program in PROGRAMS:
        data = (copy / "build-dist-arm64" / program).read_bytes()
        assert f"@(#){expected_what(copy, program=program)}\0".encode() in data


@pytest.mark.parametrize("layout, expected", [
    ("repository", "HEAD"),
    ("plain", "unknown"),  # a tree without git, such as an unpacked archive
    ("repository/inner", "unknown"),  # a tree without .git inside another repository
])
def test_commit_stamp(tmp_path, layout, expected):
    repository = tmp_path / "repository"
    (repository / "inner").mkdir(parents=True)
    (tmp_path / "plain").mkdir()
    run("git", "-C", str(repository), "init", "--quiet")
    run("git", "-C", str(repository), "-c", "user.name=kestrun",
        "-c", "user.email=dev@kestrun.invalid", "commit", "--quiet", "--allow-empty", "-m", "x")
    if expected == "HEAD":
        expected = run("git", "-C", str(repository), "rev-parse", "HEAD").strip()
    header = tmp_path / "kestrun_commit.h"
    run("cmake", f"-DSOURCE_DIR={tmp_path / layout}", f"-DOUTPUT={header}",
        "-P", str(ROOT / "cmake" / "commit_stamp.cmake"))
    assert header.read_text() == f'#define KESTRUN_COMMIT "{expected}"\n'
