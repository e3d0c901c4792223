#!/usr/bin/env python3
"""Runs the examples of README.md, CHANGELOG.md and docs/*.md as a reader
would paste them, checks that their relative links lead somewhere, and that
the README stays a short way in (both set-up commands, a link to each page).

    run_examples.py SOURCE_DIR BUILD_DIR HOST_SQLITE_DIR [FILE...]

Each fenced block's info string is its language and then flags:

    ```sql              runs in the project's shell (scripts/shell.sh, which
                        loads rowpack) on a database of its own
    ```sql continues    runs on the database of the page's previous sql block
    ```sql db=NAME      runs on the database file NAME, which later blocks of
                        the page (shell commands, say) can name too
    ```sh               runs in bash with -e and pipefail
    ```python           runs in the system python3 against the project's SQLite;
                        file=NAME also saves it as NAME for later blocks
    ```text output      the standard output of the block before it, compared
    ```LANG no-run      is shown only; so is ```text without "output"

Every block of a page runs in one working directory that looks like a
checkout (scripts/, python/, build/, .deps/sqlite, ...), so that paths read
as they do in the docs. A failure names the file and the line of the
example that broke, with what it printed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

RUNNABLE = ("sql", "sh", "python")
SHOWN_ONLY = ("text",)
TIMEOUT = 300
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*(.*)$")


class Block:
    def __init__(self, path, line, language, flags, indent):
        self.path = path
        self.line = line  # of the opening fence, 1-based
        self.language = language
        self.flags = flags
        self.indent = indent
        self.lines = []

    def where(self, offset=None):
        """FILE:LINE of the block's first line, or of its offset-th line
        (1-based), for the messages that point a reader at the example."""
        return f"{self.path}:{self.line + (offset or 1)}"

    def flag(self, name):
        for flag in self.flags:
            if flag == name:
                return True
            if flag.startswith(name + "="):
                return flag.split("=", 1)[1]
        return None

    @property
    def text(self):
        return "".join(line + "\n" for line in self.lines)


def fenced_blocks(path, text):
    blocks = []
    current = None
    fence = ""
    for number, line in enumerate(text.splitlines(), start=1):
        match = FENCE.match(line)
        if current is None:
            if match:
                words = match.group(3).split()
                current = Block(path, number, words[0] if words else "", words[1:],
                                len(match.group(1)))
                fence = match.group(2)
            continue
        if match and match.group(2).startswith(fence) and not match.group(3):
            blocks.append(current)
            current = None
            continue
        # A block inside a list item is indented as the item is.
        current.lines.append(line[current.indent:] if line[:current.indent].isspace() else line)
    if current is not None:
        raise SystemExit(f"{path}:{current.line}: the fence opened here is never closed")
    return blocks


def github_slug(heading):
    slug = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return slug.replace(" ", "-")


def anchors(path):
    found = set()
    counts = {}
    in_block = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                in_block = not in_block
            if in_block:
                continue
            match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if match:
                slug = github_slug(re.sub(r"`|\*\*|\[|\]\([^)]*\)", "", match.group(1)))
                n = counts.get(slug, 0)
                counts[slug] = n + 1
                found.add(slug if n == 0 else f"{slug}-{n}")
    return found


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)|^\s*\[[^\]]+\]:\s*(\S+)")


def check_links(root, path, text):
    problems = []
    in_block = False
    for number, line in enumerate(text.splitlines(), start=1):
        if FENCE.match(line):
            in_block = not in_block
        if in_block:
            continue
        line = re.sub(r"`[^`]*`", "", line)  # code spans hold no links
        for match in LINK.finditer(line):
            target = match.group(1) or match.group(2)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a web address: not checked offline
            file_part, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(os.path.join(root, path)),
                                                 file_part)) if file_part else os.path.join(root, path)
            if not os.path.exists(full):
                problems.append(f"{path}:{number}: link to {target}: no such file")
            elif anchor and full.endswith(".md") and anchor not in anchors(full):
                problems.append(f"{path}:{number}: link to {target}: no heading with that anchor")
    return problems


# The README is the first page a new user reads: short, with both set-up
# commands and a way to every page of docs/.
README_MAX_LINES = 160
SETUP_COMMANDS = ("./scripts/demo.sh", "./scripts/test.sh")


def check_readme(root):
    path = os.path.join(root, "README.md")
    if not os.path.exists(path):
        return ["README.md: missing"]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    problems = []
    lines = text.count("\n")
    if lines > README_MAX_LINES:
        problems.append(f"README.md: {lines} lines; keep it under {README_MAX_LINES} and move "
                        "reference text into docs/")
    shown = "".join(b.text for b in fenced_blocks("README.md", text))
    for command in SETUP_COMMANDS:
        if command not in shown:
            problems.append(f"README.md: no example shows the set-up command {command}")
    targets = {os.path.normpath(m.group(1) or m.group(2)).partition("#")[0]
               for line in text.splitlines() for m in LINK.finditer(line)}
    docs = os.path.join(root, "docs")
    for name in sorted(os.listdir(docs)) if os.path.isdir(docs) else []:
        if name.endswith(".md") and os.path.join("docs", name) not in targets:
            problems.append(f"README.md: no link to docs/{name}")
    return problems


def make_workdir(root, build_dir, host_sqlite):
    """A directory that looks like a checkout whose build is in build/."""
    work = tempfile.mkdtemp(prefix="rowpack-docs-")
    for name in os.listdir(root):
        if name in ("build", ".deps", ".git") or name.startswith("build-"):
            continue
        os.symlink(os.path.join(root, name), os.path.join(work, name))
    os.symlink(build_dir, os.path.join(work, "build"))
    os.mkdir(os.path.join(work, ".deps"))
    os.symlink(host_sqlite, os.path.join(work, ".deps", "sqlite"))
    return work


def environment(work):
    env = dict(os.environ)
    for name in ("ROWPACK_BUILD_DIR", "ROWPACK_EXTENSION", "PYTHONPATH", "SQLITE_HISTORY"):
        env.pop(name, None)
    env["ROWPACK_NO_BUILD"] = "1"  # the test runs on the build ctest made
    env["ROWPACK_LOG"] = env.get("ROWPACK_LOG", "error")
    env["HOME"] = work  # no reader's ~/.sqliterc
    return env


def run(command, work, env, stdin_text):
    try:
        result = subprocess.run(command, cwd=work, env=env, input=stdin_text, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "", f"still running after {TIMEOUT} s"
    return result.returncode, result.stdout, result.stderr


class Page:
    def __init__(self, root, path, work, env):
        self.root = root
        self.path = path
        self.work = work
        self.env = env
        self.last_db = None
        self.last_output = None

    def run_sql(self, block):
        named = block.flag("db")
        if named:
            db = named
        elif block.flag("continues"):
            if self.last_db is None:
                return f"{block.where()}: `continues`, but no sql block comes before it"
            db = self.last_db
        else:
            db = f"example-{block.line}.db"
            path = os.path.join(self.work, db)
            if os.path.exists(path):
                os.remove(path)
        self.last_db = db
        # The shell takes no options after the database; ".bail on" stops at
        # the first error with a failing status, one line above the block's.
        code, out, err = run([os.path.join(self.work, "scripts", "shell.sh"), db],
                             self.work, self.env, ".bail on\n" + block.text)
        self.last_output = out
        if code == 0:
            return None
        near = re.search(r"near line (\d+)", err)
        return self.failure(block, int(near.group(1)) - 1 if near else None, out, err)

    def run_sh(self, block):
        # The trap names the failing line; it sits on the first line so that
        # the block's lines keep their numbers.
        script = ("trap 'echo \"example failed at line $LINENO\" >&2' ERR; " + block.text)
        code, out, err = run(["bash", "--noprofile", "--norc", "-eEo", "pipefail", "-s"],
                             self.work, self.env, script)
        self.last_output = out
        if code == 0:
            return None
        near = re.findall(r"example failed at line (\d+)", err)
        return self.failure(block, int(near[-1]) if near else None, out, err)

    def run_python(self, block):
        env = dict(self.env)
        env["PYTHONPATH"] = os.path.join(self.work, "python")
        env["LD_LIBRARY_PATH"] = os.path.join(self.work, ".deps", "sqlite", "lib")
        script = os.path.join(self.work, block.flag("file") or f"example-{block.line}.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(block.text)
        code, out, err = run(["/usr/bin/python3", script], self.work, env, "")
        self.last_output = out
        if code == 0:
            return None
        near = re.findall(re.escape(script) + r'", line (\d+)', err)
        return self.failure(block, int(near[-1]) if near else None, out, err)

    def compare_output(self, block):
        if self.last_output is None:
            return f"{block.where()}: an output block with no example before it"
        want = [line.rstrip() for line in block.lines]
        got = [line.rstrip() for line in self.last_output.rstrip("\n").splitlines()]
        if want == got:
            return None
        return (f"{block.where()}: the example before it printed something else:\n"
                + indent("\n".join(got)))

    def failure(self, block, offset, out, err):
        where = block.where(offset)
        shown = "\n".join(part for part in (out.strip(), err.strip()) if part)
        return f"{where}: {block.language} example (block at line {block.line}) failed:\n" + indent(
            shown or "(nothing printed)")

    def run(self, block):
        if block.flag("no-run"):
            return None
        if block.language in SHOWN_ONLY:
            return self.compare_output(block) if block.flag("output") else None
        self.last_output = None
        if block.language not in RUNNABLE:
            return (f"{block.where(0)}: a ```{block.language or '(no language)'} block cannot be "
                    f"run: give it one of {', '.join(RUNNABLE)}, or mark it "
                    f"```{block.language or 'text'} no-run")
        return getattr(self, "run_" + block.language)(block)


def indent(text):
    return "\n".join("    " + line for line in text.splitlines())


def pages(root):
    found = [name for name in ("README.md", "CHANGELOG.md") if os.path.exists(os.path.join(root, name))]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        found += sorted(os.path.join("docs", n) for n in os.listdir(docs) if n.endswith(".md"))
    return found


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    root, build_dir, host_sqlite = (os.path.abspath(a) for a in argv[1:4])
    chosen = argv[4:] or pages(root)
    problems = check_readme(root) if not argv[4:] else []
    ran = 0
    for path in chosen:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        problems += check_links(root, path, text)
        work = make_workdir(root, build_dir, host_sqlite)
        try:
            page = Page(root, path, work, environment(work))
            for block in fenced_blocks(path, text):
                problem = page.run(block)
                if problem:
                    problems.append(problem)
                elif not block.flag("no-run") and block.language in RUNNABLE:
                    ran += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print(problem)
    print(f"docs: {len(chosen)} pages, {ran} examples ran, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
