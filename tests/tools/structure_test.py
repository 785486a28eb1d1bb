#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The shape of tools/ and of the host's facts, checked so that it cannot drift:

- no circle among the tools' files (a file and its header are one module, and
  a header declares only what its module defines);
- a command file holds one command and includes no other command's file;
- the core (tools/core/) includes nothing of the commands above it;
- no #if for tavci-sim in a file both tools build;
- the launcher, the number parsers, the JSON writer and the exit codes exist once;
- no library builds from the tools' folder (the JSON writer has its own, json/);
- the host's paths and stems are written only in src/host/facts.h;
- the bash completion offers what the tools' tables give: the commands, each
  command's options and the layout options.

Then each rule is broken in a copy of the tree, to show that the check fails.

    structure_test.py SOURCE_DIR TAVCI TAVCI_SIM
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SIM_ONLY = re.compile(r"^(tavci-sim\.c|run\.c|sim_[a-z_]+\.[ch])$")
HOST_LITERALS = ("/dev/zukel", "d0ccb", "vmkdriver", "max_ccb", "/sys/module/zukel")
FACTS = os.path.join("src", "host", "facts.h")
# Written once, in the file named: (what, pattern, where, folders searched).
ONCE = [
    ("the launcher's fork", r"\bfork\s*\(", "tools/core/launch.c", ("tools",)),
    ("the launcher's exec", r"\bexec[lv]p?e?\s*\(", "tools/core/launch.c", ("tools",)),
    ("a number parser", r"\bstrto(u?ll|u?l)\s*\(", "tools/core/parse.c", ("tools",)),
    ("the JSON escape", r"\\\\u%04x", "json/json.c", ("tools", "diag", "json")),
    ("the exit codes", r"\bEXIT_USAGE\s*=", "tools/core/core.h", ("tools", "diag")),
]


def sources(root, folder):
    for base, _, files in os.walk(os.path.join(root, folder)):
        for name in sorted(files):
            if name.endswith((".c", ".cpp", ".h", ".hpp")):
                yield os.path.relpath(os.path.join(base, name), root)


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def module(path):
    return os.path.splitext(path)[0]


def declared_functions(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"#define[^\n]*(\\\n[^\n]*)*", "", text)
    return set(re.findall(r"\b([A-Za-z_]\w*)\s*\([^;{)]*(?:\([^)]*\)[^;{)]*)*\)\s*;", text))


def check(root):
    problems = []
    tools = list(sources(root, "tools"))
    by_name = {}
    for path in tools:
        by_name.setdefault(os.path.basename(path), []).append(path)
    includes = {}
    for path in tools:
        found = []
        for name in re.findall(r'^\s*#\s*include\s+"([^"]+)"', read(root, path), re.M):
            here = os.path.normpath(os.path.join(os.path.dirname(path), name))
            if here in tools:
                found.append(here)
            elif os.path.basename(name) in by_name:
                found.extend(by_name[os.path.basename(name)])
        includes[path] = found

    commands = {}
    for path in tools:
        defined = re.findall(r"const\s+struct\s+tool_command\s+(command_\w+)\s*=", read(root, path))
        if len(defined) > 1:
            problems.append(f"{path} holds more than one command: {', '.join(defined)}")
        if defined:
            commands[module(path)] = path
    for path in tools:
        for target in includes[path]:
            if module(target) in commands and module(target) != module(path):
                problems.append(f"{path} includes {target}, another command's file")
            if target.endswith((".c", ".cpp")):
                problems.append(f"{path} includes the source file {target}")
            if path.startswith("tools/core/") and not target.startswith("tools/core/"):
                problems.append(f"{path} (the core) includes {target}, above it")

    # Circles among modules.
    edges = {}
    for path, targets in includes.items():
        edges.setdefault(module(path), set()).update(
            module(t) for t in targets if module(t) != module(path))
    state, stack = {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("a circle among the tools' files: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)

    # A header declares only functions its own module defines, so that the
    # include graph shows every use (a header that declared another file's
    # function once hid a circle).
    for path in tools:
        if not path.endswith(".h"):
            continue
        impl = "".join(read(root, module(path) + ext) for ext in (".c", ".cpp")
                       if os.path.exists(os.path.join(root, module(path) + ext)))
        for name in sorted(declared_functions(read(root, path))):
            if not re.search(r"\b" + name + r"\s*\([^;]*\)\s*(const\s*)?\{", impl):
                problems.append(f"{path} declares {name}, which its module does not define")

    for path in tools:
        text = read(root, path)
        if "TAVCI_SIM_TOOL" in text:
            problems.append(f"{path} names TAVCI_SIM_TOOL")
        if not SIM_ONLY.match(os.path.basename(path)) and re.search(
                r"^\s*#\s*if.*SIM", text, re.M):
            problems.append(f"{path}, built by both tools, has an #if for tavci-sim")

    for what, pattern, where, folders in ONCE:
        holders = [p for folder in folders for p in sources(root, folder)
                   if re.search(pattern, read(root, p))]
        if holders != [where]:
            problems.append(f"{what} is in {', '.join(holders) or 'no file'}, not {where} alone")

    for folder in ("src", "sim", "diag", "capture", "json"):
        if re.search(r"\btools/", read(root, os.path.join(folder, "CMakeLists.txt"))):
            problems.append(f"{folder}/CMakeLists.txt builds from the tools' folder")

    for folder in ("src", "sim", "diag", "capture", "tools"):
        for path in sources(root, folder):
            if path == FACTS:
                continue
            text = read(root, path)
            for literal in HOST_LITERALS:
                if literal in text:
                    problems.append(f"{path} writes out {literal} (src/host/facts.h has it)")
    return problems


def completion_problems(root, tavci, sim):
    """The completion against the tools' own tables, as their help prints them."""
    problems = []
    text = read(root, "tools/tavci.bash-completion")

    def words(name):
        m = re.search(name + r'="([^"]*)"', text)
        return set(m.group(1).split()) if m else set()

    def help_of(tool, *args):
        return subprocess.run([tool, *args], capture_output=True, text=True).stdout

    def named(part):
        """The options a help lists, each with its aliases ("  --dump, -x   ...")."""
        return {name for names in re.findall(r"^  (-[-\w]+(?:, -[-\w]+)*)", part, re.M)
                for name in names.split(", ")}

    def listed(tool, section):
        out = help_of(tool, "--help")
        part = out.split(section, 1)[1].split("\n\n", 1)[0] if section in out else ""
        return [m.group(1) for m in re.finditer(r"^  (\S+)", part, re.M)]

    real_commands = set(listed(tavci, "commands:"))
    sim_commands = set(listed(sim, "commands:"))
    if words("commands") != real_commands:
        problems.append(f"completion's commands {sorted(words('commands'))} != tavci's "
                        f"{sorted(real_commands)}")
    if sim_commands - real_commands != {"run"}:
        problems.append(f"tavci-sim's own commands {sorted(sim_commands - real_commands)}, "
                        "the completion adds run")
    layout = {o for o in listed(sim, "simulated host") if o not in ("--replay", "--strict")}
    if words("layout") != layout:
        problems.append(f"completion's layout options {sorted(words('layout'))} != tavci-sim's "
                        f"{sorted(layout)}")
    for command in sorted(sim_commands - {"help"}):
        m = re.search(r"^\s*" + command + r'\)\s*\n?\s*options="([^"]*)"', text, re.M)
        offered = set(m.group(1).replace("$layout", " ".join(sorted(words("layout")))).split()) \
            if m else set()
        offered.discard("--")
        out = help_of(sim, command, "--help").split("\n\n")
        given = set()
        for part in out:
            if part.startswith("options:") or part.startswith("layout options") or \
                    re.match(r"^  -", part):
                given |= named(part)
        if command == "run":
            given |= named(help_of(sim, "run", "--help"))
        if offered != given:
            problems.append(f"completion offers {command} {sorted(offered)}, its help lists "
                            f"{sorted(given)}")
    return problems


# Each rule broken once in a copy of the tree: (what, file, text appended or None to write).
PLANTS = [
    ("a command file including another's", "tools/send.c", '#include "recv.c"\n'),
    ("two commands in one file", "tools/send.c",
     "const struct tool_command command_extra = {0};\n"),
    ("an #ifdef for tavci-sim in a shared file", "tools/info.c",
     "#ifdef TAVCI_SIM_TOOL\n#endif\n"),
    ("a circle", "tools/core/parse.h", '#include "transfer.h"\n'),
    ("a circle hidden in a declaration", "tools/records.h",
     "int tool_main_help_again(void);\n"),
    ("a host path outside the facts", "capture/module.cpp",
     'static const char where[] = "/dev/zukel";\n'),
    ("a second number parser", "tools/show.cpp",
     "static long second(const char *t) { return strtol(t, 0, 10); }\n"),
    ("a second launcher", "tools/run.c", "static int again(void) { return fork(); }\n"),
    ("a library built from the tools' folder", "diag/CMakeLists.txt",
     "target_sources(tavci64-diag PRIVATE ${PROJECT_SOURCE_DIR}/tools/core/parse.c)\n"),
]


def main():
    root, tavci, sim = sys.argv[1:4]
    problems = check(root) + completion_problems(root, tavci, sim)
    for p in problems:
        print("FAIL:", p)
    failed = len(problems)
    with tempfile.TemporaryDirectory() as copy:
        for folder in ("src", "sim", "diag", "capture", "tools", "include", "json"):
            shutil.copytree(os.path.join(root, folder), os.path.join(copy, folder))
        for what, path, text in PLANTS:
            target = os.path.join(copy, path)
            with open(target, encoding="utf-8") as f:
                original = f.read()
            with open(target, "w", encoding="utf-8") as f:
                f.write(original + text)
            if not check(copy):
                print(f"FAIL: the check misses {what} ({path})")
                failed += 1
            with open(target, "w", encoding="utf-8") as f:
                f.write(original)
    print(f"{len(PLANTS)} planted faults, {failed} failures")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
