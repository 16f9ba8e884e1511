#!/usr/bin/python3
"""The console samples in the docs, made by real runs.

Every fenced block in README.md, CHANGELOG.md and docs/*.md is marked on
the line before it: `<!-- sample: NAME -->`, or `<!-- not a sample -->`;
addon/INSTALL.txt's indented blocks are marked in tests/docs/install_blocks.txt.
Each NAME has a maker below that runs the real thing: quillop_status
through the real addon and module on the game stand-in (tests/docs/scene.lua)
with a process named mumble and a real client's saved Mumble settings for
the module's look, `make run` (tools/demo.sh), quillop-monitor. Where a real
run is too slow for `make test` (e2e's table, make bench's report), the
check runs the program's own --print-layout, and --write takes the output of
the last real run (build/e2e/table.txt, build/linux/bench/report.txt).

  samples.py ROOT BUILD_DIR            check: a doc's sample and the real output
                                       differ in nothing but measured numbers
                                       and spacing
  samples.py --write ROOT BUILD_DIR    put the real output into the docs
"""
import contextlib
import os
import re
import shutil
import subprocess
import threading
import sys
import tempfile

def timed(name):
    return name == "make-run" or name.startswith(("status-", "mumble-"))


# The library whose name in a Mumble's memory map tells its version, and
# where they are: the Debian 13 root scripts/setup makes (1.5), this machine (1.3).
LIBRARIES = {"1.5": "libPocoFoundation.so", "1.3": "libQt5Core.so"}
LIBRARY_DIRS = ["/var/cache/quillop/trixie/root/usr/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"]
MARK = re.compile(r"^\s*<!-- (?:sample: ([\w.-]+)|not a sample(?:: [^>]*)?) -->$")
FENCE = re.compile(r"^\s*```")


def docs(root):
    """The files whose fenced blocks are each marked: a sample or not one."""
    found = [os.path.join(root, "README.md"), os.path.join(root, "CHANGELOG.md")]
    d = os.path.join(root, "docs")
    found += sorted(os.path.join(d, f) for f in os.listdir(d) if f.endswith(".md"))
    return found


def blocks(lines):
    """(name, first line of the block's text, line after it, indent) for each
    fenced block; name is None for one marked as not a sample. A block in a
    list item is indented as its fence. An unmarked block is an error: a
    console sample nobody makes goes stale unseen."""
    i = 0
    while i < len(lines):
        if not FENCE.match(lines[i]):
            if MARK.match(lines[i].rstrip("\n")):
                j = i + 1
                while j < len(lines) and not lines[j].strip():
                    j += 1
                if j == len(lines) or not FENCE.match(lines[j]):
                    raise SystemExit("line %d: no fenced block after the mark" % (i + 1))
            i += 1
            continue
        j = i - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        m = MARK.match(lines[j].rstrip("\n")) if j >= 0 else None
        if not m:
            raise SystemExit("line %d: a fenced block with no mark before it (<!-- sample: NAME --> or "
                             "<!-- not a sample -->)" % (i + 1))
        indent = lines[i][:len(lines[i]) - len(lines[i].lstrip())]
        k = i + 1
        while k < len(lines) and not FENCE.match(lines[k]):
            k += 1
        if k == len(lines):
            raise SystemExit("line %d: the block %s never closes" % (i + 1, m.group(1) or "(not a sample)"))
        yield m.group(1), i + 1, k, indent
        i = k + 1


def install_blocks(lines):
    """(first line number, the block's lines) for each indented block of
    addon/INSTALL.txt: lines indented deeper than the text of the line
    before them, up to a line no deeper."""
    def text_indent(line):
        # A list item's text, or a term's ("   link     It must say ...").
        return len(re.match(r"^\s*(?:\d+\.\s+|-\s+|\S+(?: \S+)*?\s{2,}(?=\S))?", line).group(0))
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\n")
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        if not (line.strip() and j < len(lines)):
            i += 1
            continue
        deeper = text_indent(line)
        k = j
        while k < len(lines) and lines[k].strip() and len(lines[k]) - len(lines[k].lstrip()) > deeper:
            k += 1
        if k > j:
            yield j + 1, [l.rstrip("\n") for l in lines[j:k]]
        i = max(k, i + 1)


def install_marks(root):
    """The marks of INSTALL.txt's blocks: (start of the first line, name or None)."""
    marks = []
    with open(os.path.join(root, "tests/docs/install_blocks.txt")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            start, mark = line.rstrip("\n").split("\t")
            marks.append((start, mark[len("sample "):] if mark.startswith("sample ") else None))
    return marks


# Numbers that are facts, kept as they are: versions (Quillop's x.y.z,
# "Mumble 1.5"), counts of passed and failed, "N of M", the counts in the
# server's summary, and a setting's percentage. Every other number is a
# measurement (a time, a rate, a level, a position, how many of the bench's
# looks told, or were right) and may differ.
FACT = re.compile(r"(?i:\bmumble \d+\.\d+)\b|\b\d+\.\d+\.\d+\b|(?<!told )(?<!right )\b\d+ of \d+\b"
                  r"|\b\d+ (?=passed|failed|skipped|could not tell|unknown|with another)|\b\d+ ?%")
UID = re.compile(r"/MumbleLink\.(\d+)\b")


def normal(text):
    """What must agree: the words, and the numbers that are facts; other
    numbers (a server's random id is one) and the spacing that numbers of
    other widths shift may differ."""
    out = []
    for line in text.splitlines():
        line = re.sub(r"\b[0-9a-f]{6,}-[0-9]+\b", "N", line)
        parts, at = [], 0
        for m in FACT.finditer(line):
            parts.append(re.sub(r"(?<![A-Za-z_0-9])[-+]?[0-9][0-9.]*", "N", line[at:m.start()]))
            parts.append(m.group(0))
            at = m.end()
        parts.append(re.sub(r"(?<![A-Za-z_0-9])[-+]?[0-9][0-9.]*", "N", line[at:]))
        line = " ".join("".join(parts).split())
        if line:
            out.append(line)
    return out


def cannot_happen(text):
    """Why a block cannot be one real output, or None: one game writes one
    user's record, so every MumbleLink.UID in it names the same uid."""
    uids = sorted(set(UID.findall(text)), key=int)
    if len(uids) > 1:
        return "records of more than one uid (%s) in one output" % ", ".join("MumbleLink." + u for u in uids)
    return None


class Makers:
    def __init__(self, root, build, write):
        self.root, self.build, self.write = root, build, write
        self.scenes = {}

    def run(self, argv, **kw):
        r = subprocess.run(argv, cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, **kw)
        return r.returncode, r.stdout

    def status(self, name, setup=("1.5", "all-on")):
        if setup not in self.scenes:
            host = os.path.join(self.build, "tools", "quillop-host")
            module = os.path.join(self.build, "module")
            # The record outlives the scene; one the scene made is removed, so
            # no later test takes it for a running Mumble's.
            record = "/dev/shm/MumbleLink.%d" % os.getuid()
            existed = os.path.lexists(record)
            try:
                with tempfile.TemporaryDirectory() as home, self.mumble(home, *setup) as env:
                    code, out = self.run([host, "--modules", module, os.path.join(self.root, "tests/docs/scene.lua"),
                                          os.path.join(self.root, "addon/quillop"), module], env=env)
            finally:
                if not existed and os.path.lexists(record):
                    os.remove(record)
            if code != 0:
                raise SystemExit("tests/docs/scene.lua failed:\n" + out)
            scene, current = {}, None
            for line in out.splitlines():
                if line.startswith("== sample "):
                    current = line[len("== sample "):]
                    scene[current] = []
                elif current:
                    scene[current].append(line)
            self.scenes[setup] = scene
        if name not in self.scenes[setup]:
            raise SystemExit("tests/docs/scene.lua makes no sample " + name)
        return "\n".join(self.scenes[setup][name])

    def mumble_lines(self, name):
        """mumble-VERSION-SETTINGS: the player's `mumble` line and the facts
        under it, from quillop_status with Mumble VERSION running on the
        settings a real client saved in tests/windows/saved/VERSION/SETTINGS."""
        _, version, settings = name.split("-", 2)
        if not os.path.isdir(os.path.join(self.root, "tests/windows/saved", version, settings)):
            raise SystemExit("no saved Mumble %s settings %s in tests/windows/saved" % (version, settings))
        lines = self.status("status-client", (version, settings)).split("\n")
        start = next(i for i, l in enumerate(lines) if l.startswith("  mumble "))
        end = next(i for i in range(start + 1, len(lines)) if not lines[i].startswith("   "))
        return "\n".join(l[2:] for l in lines[start:end])

    @contextlib.contextmanager
    def mumble(self, home, version, settings):
        """The player's Mumble VERSION for the module's look: the settings a
        real client saved (tests/windows/saved/VERSION/SETTINGS) under HOME,
        and a process named mumble mapping the record and the library that
        tells its version (tests/docs/mumble.py). HOME is shown as ~, so the
        sample reads the same on every machine."""
        config = os.path.join(home, ".config", "Mumble")
        saved = os.path.join(self.root, "tests/windows/saved", version, settings)
        for f in os.listdir(saved):
            # 1.5's JSON in Mumble/Mumble/, 1.3's Qt INI file in Mumble/.
            folder = os.path.join(config, "Mumble") if f.endswith(".json") else config
            os.makedirs(folder, exist_ok=True)
            shutil.copy(os.path.join(saved, f), folder)
        prefix = LIBRARIES[version]
        found = [os.path.join(d, f) for d in LIBRARY_DIRS if os.path.isdir(d)
                 for f in sorted(os.listdir(d)) if f.startswith(prefix)]
        if not found:
            raise SystemExit("no %s in %s: run scripts/setup" % (prefix, " ".join(LIBRARY_DIRS)))
        os.symlink(sys.executable, os.path.join(home, "mumble"))
        # Its socket in the scene's home, never in the developer's runtime folder.
        env = dict(os.environ, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("XDG_RUNTIME_DIR", None)
        process = subprocess.Popen([os.path.join(home, "mumble"), os.path.join(self.root, "tests/docs/mumble.py"), found[0]],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True, env=env)
        try:
            if process.stdout.readline().strip() != "ready":
                raise SystemExit("tests/docs/mumble.py did not start")
            # Reaped as soon as it ends: the scene stops it for a player whose
            # Mumble is not running, and a zombie would still be named mumble.
            threading.Thread(target=process.wait, daemon=True).start()
            env["QUILLOP_DOCS_MUMBLE"] = str(process.pid)
            yield env
        finally:
            process.stdin.close()
            process.wait()

    def make_run(self):
        # The addon's report looks at the player's Mumble settings under HOME:
        # one that is nobody's, so the sample reads the same on every machine.
        env = dict(os.environ, HOME="/nonexistent/home/player")
        env.pop("XDG_RUNTIME_DIR", None)
        code, out = self.run(["bash", os.path.join(self.root, "tools/demo.sh")], stdin=subprocess.DEVNULL, env=env)
        if code != 0:
            raise SystemExit("tools/demo.sh failed:\n" + out)
        # The end: the monitor's last sample, its summary and the addon's report.
        lines = out.splitlines()
        last = max(i for i, l in enumerate(lines) if l.startswith("link record "))
        return "\n".join(lines[last:])

    def monitor_usage(self):
        code, out = self.run([os.path.join(self.build, "tools", "quillop-monitor"), "--help"])
        return out.rstrip("\n")

    def laid_out(self, name, argv, last_run, how):
        """The real program's layout; for --write, its last real run."""
        if self.write:
            path = os.path.join(self.root, last_run)
            if not os.path.exists(path):
                print("kept the %s sample: no %s (run %s first)" % (name, last_run, how))
                return None
            with open(path) as f:
                return f.read().strip("\n")
        code, out = self.run(argv)
        if code != 0:
            raise SystemExit(" ".join(argv) + " failed:\n" + out)
        return out.strip("\n")

    def make(self, name):
        if name.startswith("status-"):
            return self.status(name)
        if name.startswith("mumble-"):
            return self.mumble_lines(name)
        if name == "make-run":
            return self.make_run()
        if name == "monitor-usage":
            return self.monitor_usage()
        if name == "e2e-table":
            return self.laid_out(name, ["bash", "tests/e2e/run.sh", "--print-layout"], "build/e2e/table.txt", "make e2e")
        if name == "bench-report":
            return self.laid_out(name, ["bash", "bench/run.sh", "--print-layout"], "build/linux/bench/report.txt",
                                 "make bench")
        raise SystemExit("no maker for the sample " + name)


def alone(argv):
    """Runs this check again with a /dev/shm and a /proc of its own (mount
    and pid namespaces; as a user, a user namespace mapping them to root):
    the samples' records and Mumble are then this run's alone, no other
    test's run as the same user removes or makes the record under it, and
    the look at Mumble sees this run's few processes, not a busy machine's
    many. Where the kernel allows none of it, the check runs as it is."""
    if os.environ.get("QUILLOP_DOCS_ALONE") or not shutil.which("unshare"):
        return
    env = dict(os.environ, QUILLOP_DOCS_ALONE="1")
    user = [] if os.getuid() == 0 else ["--map-root-user"]
    spaces = ["--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc"] + user
    probe = subprocess.run(["unshare"] + spaces + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return
    sys.stdout.flush()
    os.execvpe("unshare", ["unshare"] + spaces +
               ["sh", "-c", 'mount -t tmpfs -o mode=1777 quillop-docs /dev/shm && exec "$0" "$@"',
                sys.executable, os.path.abspath(__file__)] + argv, env)


def main(argv):
    alone(argv)
    write = argv[:1] == ["--write"]
    if write:
        argv = argv[1:]
    if len(argv) != 2:
        raise SystemExit(__doc__)
    root, build = argv
    makers = Makers(os.path.abspath(root), os.path.abspath(build), write)
    made, failed, count = {}, 0, 0
    for path in docs(root):
        with open(path) as f:
            lines = f.readlines()
        changed = False
        try:
            found = list(blocks(lines))
        except SystemExit as e:
            raise SystemExit("%s: %s" % (os.path.relpath(path, root), e))
        for name, start, end, indent in reversed(found):
            if name is None:
                continue
            count += 1
            if name not in made:
                made[name] = makers.make(name)
            real = made[name]
            if real is None:
                continue
            shown = "".join(l[len(indent):] if l.startswith(indent) else l for l in lines[start:end])
            where = "%s:%d" % (os.path.relpath(path, root), start + 1)
            if write:
                if shown.rstrip("\n") != real:
                    lines[start:end] = [(indent + l).rstrip() + "\n" for l in real.split("\n")]
                    changed = True
                    print("wrote %s (sample %s)" % (where, name))
                continue
            for who, text in (("doc", shown), ("real output", real)):
                why = cannot_happen(text)
                if why:
                    failed += 1
                    print("FAIL: %s: sample %s, the %s: %s" % (where, name, who, why))
            want, got = normal(real), normal(shown)
            # make run is two programs in real time: on a machine too busy to
            # run the game for a second, the monitor sees no tick move; and a
            # look at Mumble on such a machine can run out of its time, so the
            # server is told "could not tell". Such a run tells nothing about
            # the doc, so it gets two more tries.
            for _ in range(2 if timed(name) and want != got else 0):
                makers.scenes.clear()
                made[name] = real = makers.make(name)
                want = normal(real)
                if want == got:
                    break
            if want != got:
                failed += 1
                print("FAIL: %s: sample %s differs from the real output" % (where, name))
                for i in range(max(len(want), len(got))):
                    w = want[i] if i < len(want) else "(nothing)"
                    g = got[i] if i < len(got) else "(nothing)"
                    if w != g:
                        print("  first difference, line %d of the block:\n    doc:  %s\n    real: %s" % (i + 1, g, w))
                        break
                print("  real output:\n" + "\n".join("    " + l for l in real.split("\n")))
        if changed:
            with open(path, "w") as f:
                f.writelines(lines)
    # INSTALL.txt: every indented block marked in tests/docs/install_blocks.txt.
    with open(os.path.join(root, "addon/INSTALL.txt")) as f:
        install = f.readlines()
    marks = install_marks(root)
    for start, block in install_blocks(install):
        where = "addon/INSTALL.txt:%d" % start
        mark = [m for m in marks if block[0].startswith(m[0])]
        if not mark:
            failed += 1
            print("FAIL: %s: an indented block with no mark in tests/docs/install_blocks.txt: %s" % (where, block[0]))
            continue
        name = mark[0][1]
        if name is None or write:
            continue
        count += 1
        if name not in made:
            made[name] = makers.make(name)
        want = normal(made[name].split("\n")[0])
        got = normal(" ".join(block))
        if want != got:
            failed += 1
            print("FAIL: %s: sample %s differs from the real output's first line\n    doc:  %s\n    real: %s"
                  % (where, name, got[0] if got else "(nothing)", want[0]))
    if not write:
        if failed:
            print("%d of %d samples differ; after checking the real output, refresh them with:" % (failed, count))
            print("  tests/docs/samples.py --write %s %s" % (root, build))
            return 1
        print("ok: %d samples in the docs agree with the real output (%s)" % (count, ", ".join(sorted(made))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
