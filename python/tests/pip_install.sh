#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pip installs the package offline (no index, no build isolation) into a fresh
# virtual environment, which then imports it, finds its type information and
# its pytest plugin, and runs an exchange on the simulated adapter, found
# where CMake installs it: beside the libtavci64.so.3 the loader finds.
# Installing leaves the tree it was given as it was.
#   pip_install.sh PYTHON PACKAGE_DIR LIBTAVCI64_SO LIBTAVCI64_SIM_SO
set -euo pipefail
python=$1 package=$2 library=$3 sim=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that a failure cannot leave anything in ours.
cp -r "$package" "$work/src"
rm -rf "$work/src/tests" "$work/src/build" "$work/src"/*.egg-info
find "$work/src" -name __pycache__ -prune -exec rm -rf {} +
listing() { (cd "$work/src" && find . | sort); }
before=$(listing)
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-build-isolation --no-cache-dir "$work/src"
if [ "$(listing)" != "$before" ]; then
    echo "pip install left files in the source tree:" >&2
    diff <(echo "$before") <(listing) >&2 || true
    exit 1
fi
# A prefix as CMake installs one: <libdir>/libtavci64.so.3, <libdir>/tavci64/libtavci64-sim.so.
mkdir -p "$work/prefix/lib/tavci64"
cp "$library" "$work/prefix/lib/libtavci64.so.3"
cp "$sim" "$work/prefix/lib/tavci64/libtavci64-sim.so"
cd "$work"
env -u TAVCI64_SIM_LIBRARY -u TAVCI64_LIBRARY LD_LIBRARY_PATH="$work/prefix/lib" \
    "$work/venv/bin/python" - <<'PY'
import importlib.metadata as md, pathlib
import tavci64, tavci64.sim
assert pathlib.Path(tavci64.__file__).parent.joinpath("py.typed").exists()
assert "venv" in tavci64.__file__, tavci64.__file__
plugins = [e.value for e in md.entry_points(group="pytest11")]
assert "tavci64.pytest_plugin" in plugins, plugins
simulator = tavci64.sim.load()
assert simulator.lib._name.endswith("/prefix/lib/tavci64/libtavci64-sim.so"), simulator.lib._name
tavci64.init()
with tavci64.Channel.create() as ch:
    ch.send(b"installed")
    assert ch.recv(timeout=0.5) == b"installed"
print("pip install: ok")
PY
