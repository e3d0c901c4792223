#!/usr/bin/env python3
"""clang-tidy over the extension's sources (src/), the command's (cli/) and the tests,
with the checks of the repository's .clang-tidy and the compile commands of
a build.

    scripts/tidy.py [BUILD_DIR] [-j JOBS] [--no-cache]

Exits 1 when clang-tidy reports anything (its findings are printed), 2 when
it cannot run at all, 0 otherwise.

The static analyser makes a full run take minutes, so a file that came out
clean is remembered under the hash of everything clang-tidy sees of it: its
preprocessed text with comments and line markers (every header included),
its compile flags, the .clang-tidy file and clang-tidy's version. A later
run skips it until one of those changes. Only clean results are kept, never
findings, and the work tree's path is left out of the key, so a clone
elsewhere on the machine shares the cache.
ROWPACK_TIDY_CACHE names the cache directory.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLANG_TIDY = os.environ.get("CLANG_TIDY", "clang-tidy")


def compile_arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_command(arguments, source):
    """The compile command turned into one that prints the preprocessed
    text with its comments, where the NOLINT markers live, and its line
    markers, which keep every line where clang-tidy sees it."""
    out = []
    skip = False
    for arg in arguments:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg == source:
            continue
        out.append(arg)
    return out + ["-E", "-C", source]


def without_paths(text, build_dir):
    """`text` with the work tree and the build directory named alike
    wherever they are."""
    return text.replace(build_dir.encode(), b"<build>").replace(ROOT.encode(), b"<root>")


def cache_key(entry, tool_identity):
    arguments = compile_arguments(entry)
    source = entry["file"]
    result = subprocess.run(
        preprocess_command(arguments, source),
        cwd=entry["directory"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    if result.returncode != 0:
        return None  # clang-tidy will say what is wrong
    digest = hashlib.sha256()
    flags = " ".join(preprocess_command(arguments, source)[:-3]).encode()
    for part in (
        tool_identity,
        without_paths(flags, entry["directory"]),
        without_paths(result.stdout, entry["directory"]),
    ):
        digest.update(len(part).to_bytes(8, "little"))
        digest.update(part)
    return digest.hexdigest()


def run_clang_tidy(build_dir, source):
    result = subprocess.run(
        [CLANG_TIDY, "-p", build_dir, "--quiet", "--warnings-as-errors=*", source],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    report = result.stdout.strip()
    # The "N warnings generated" lines on stderr count what the header
    # filter hid; anything else there is worth showing with a failure.
    noise = [
        line
        for line in result.stderr.splitlines()
        if line.strip() and not line.rstrip().endswith("generated.")
        and not line.startswith("Suppressed ")
        and not line.startswith("Use -header-filter")
    ]
    clean = result.returncode == 0 and not report
    return clean, "\n".join(filter(None, [report, "\n".join(noise)]))


# How often a run says how far it got: often enough that it never looks
# stuck, seldom enough that a cached run prints one line.
PROGRESS_SECONDS = 10

DIAGNOSTIC = re.compile(r"^\S.*:\d+:\d+: (warning|error|note): ")


def diagnostics(report):
    """The report cut into diagnostics, each with its notes and snippets;
    a finding in a header comes back from every file that includes it."""
    blocks = []
    for line in report.splitlines():
        match = DIAGNOSTIC.match(line)
        if not blocks or (match and match.group(1) != "note"):
            blocks.append([])
        blocks[-1].append(line)
    return ["\n".join(block) for block in blocks]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--no-cache", action="store_true")
    options = parser.parse_args()

    build_dir = os.path.abspath(options.build_dir)
    database = os.path.join(build_dir, "compile_commands.json")
    if shutil.which(CLANG_TIDY) is None:
        print(f"tidy: {CLANG_TIDY} is not installed", file=sys.stderr)
        return 2
    if not os.path.exists(database):
        print(f"tidy: no {database}; configure the build first", file=sys.stderr)
        return 2
    with open(database) as f:
        entries = json.load(f)
    roots = tuple(os.path.join(ROOT, d) + os.sep for d in ("src", "cli", "tests"))
    entries = sorted(
        (e for e in entries if os.path.abspath(e["file"]).startswith(roots)),
        key=lambda e: e["file"],
    )
    if not entries:
        print(f"tidy: {database} names no file under src/, cli/ or tests/", file=sys.stderr)
        return 2

    version = subprocess.run([CLANG_TIDY, "--version"], stdout=subprocess.PIPE).stdout
    # Every configuration file decides what a file's run checks.
    tool_identity = version
    for config in (".clang-tidy", os.path.join("tests", ".clang-tidy")):
        with open(os.path.join(ROOT, config), "rb") as f:
            tool_identity += b"\0" + f.read()
    cache_dir = os.environ.get("ROWPACK_TIDY_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "rowpack-tidy"
    )
    use_cache = not options.no_cache
    if use_cache:
        try:
            os.makedirs(cache_dir, exist_ok=True)
        except OSError as e:
            print(f"tidy: checking every file, no cache at {cache_dir}: {e}", file=sys.stderr)
            use_cache = False

    def check(entry):
        key = cache_key(entry, tool_identity) if use_cache else None
        marker = os.path.join(cache_dir, key) if key else None
        if marker and os.path.exists(marker):
            return entry["file"], True, "", True
        clean, report = run_clang_tidy(build_dir, entry["file"])
        if clean and marker:
            try:
                open(marker, "w").close()
            except OSError:
                pass  # only the next run is slower
        return entry["file"], clean, report, False

    # Measured: a first run over the 126 files there were took 13 min of CPU
    # time, which the jobs share.
    jobs = max(1, options.jobs)
    first_run_minutes = 13 * len(entries) / 126 / min(jobs, os.cpu_count() or 1)
    print(
        f"clang-tidy: {len(entries)} files of src/, cli/ and tests/ on {jobs} jobs; a first run "
        f"usually takes about {max(1, round(first_run_minutes))} min here (longer while other work "
        f"runs), files unchanged since a clean run take a moment",
        flush=True,
    )
    start = last_shown = time.monotonic()
    failed = cached = done = 0
    shown = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(check, entry) for entry in entries]
        for future in concurrent.futures.as_completed(futures):
            source, clean, report, from_cache = future.result()
            done += 1
            cached += from_cache
            now = time.monotonic()
            if now - last_shown >= PROGRESS_SECONDS and done < len(entries):
                last_shown = now
                print(f"clang-tidy: {done}/{len(entries)} files ({now - start:.0f} s)", flush=True)
            if clean:
                continue
            failed += 1
            print(f"== {os.path.relpath(source, ROOT)}")
            fresh = [d for d in diagnostics(report) if d not in shown]
            shown.update(fresh)
            if not report:
                print("clang-tidy failed without a message")
            elif fresh:
                print("\n".join(fresh))
            else:
                print("(the same findings as shown above)")
    seconds = time.monotonic() - start
    print(
        f"clang-tidy: {len(entries)} files of src/, cli/ and tests/, {cached} unchanged since a clean run, "
        f"{failed} with findings ({seconds:.0f} s)"
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
