#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pip installs the package offline (no index, no build isolation) into a fresh
# virtual environment, which then imports it, finds its type information and
# its pytest plugin, and runs an exchange on the simulated adapter.
#   pip_install.sh PYTHON PACKAGE_DIR LIBTAVCI64_SIM_SO
set -euo pipefail
python=$1 package=$2 sim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$package" "$work/src" # pip builds in the tree it is given: not in ours
rm -rf "$work/src/tests"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-build-isolation --no-cache-dir "$work/src"
cd "$work"
TAVCI64_SIM_LIBRARY=$sim "$work/venv/bin/python" - <<'PY'
import importlib.metadata as md, pathlib
import tavci64, tavci64.sim
assert pathlib.Path(tavci64.__file__).parent.joinpath("py.typed").exists()
assert "venv" in tavci64.__file__, tavci64.__file__
plugins = [e.value for e in md.entry_points(group="pytest11")]
assert "tavci64.pytest_plugin" in plugins, plugins
tavci64.sim.load()
tavci64.init()
with tavci64.Channel.create() as ch:
    ch.send(b"installed")
    assert ch.recv(timeout=0.5) == b"installed"
print("pip install: ok")
PY
