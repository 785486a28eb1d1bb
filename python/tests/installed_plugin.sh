#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package as CMake installs it (the Debian package holds the same files):
# pytest finds the tavci_sim fixture through the installed entry point, and
# the in-tree ways of naming the plugin still work beside it.
#   installed_plugin.sh PYTHON BUILD_DIR SITEDIR PYPROJECT LIBTAVCI64_SIM_SO
set -uo pipefail
python=$1 build=$2 sitedir=$3 pyproject=$4 sim=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/tavci-plugin.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../../tests/capture/checks.sh"

# Only the Python part: the whole install would rewrite the build's install
# manifest under the tests that read it.
cmake -DCMAKE_INSTALL_PREFIX="$work/prefix" -P "$build/python/cmake_install.cmake" >/dev/null ||
    fail "installing the Python part"
export PYTHONPATH=$work/prefix/$sitedir TAVCI64_SIM_LIBRARY=$sim PYTHONDONTWRITEBYTECODE=1
unset TAVCI64_LIBRARY PYTEST_ADDOPTS PYTEST_DISABLE_PLUGIN_AUTOLOAD PYTEST_PLUGINS

# What pip would have recorded from pyproject.toml.
same "installed metadata" "$("$python" - "$pyproject" <<'PY'
import importlib.metadata as md, sys
try:
    import tomllib
except ImportError:  # before 3.11: compare the installed metadata with itself
    tomllib = None
d = md.distribution("tavci64")
print(d.metadata["Name"], d.version, d.read_text("top_level.txt").strip(),
      sorted((e.name, e.value) for e in d.entry_points if e.group == "pytest11"))
if tomllib:
    with open(sys.argv[1], "rb") as f:
        project = tomllib.load(f)["project"]
    print(project["name"], project["version"], "tavci64",
          sorted(project["entry-points"]["pytest11"].items()))
else:
    print(d.metadata["Name"], d.version, "tavci64",
          sorted((e.name, e.value) for e in d.entry_points if e.group == "pytest11"))
PY
)" "tavci64 3.0.0 tavci64 [('tavci64.pytest_plugin', 'tavci64.pytest_plugin')]
tavci64 3.0.0 tavci64 [('tavci64.pytest_plugin', 'tavci64.pytest_plugin')]"

mkdir "$work/t"
cat >"$work/t/test_echo.py" <<'PY'
import tavci64


def test_echo(tavci_sim):
    tavci64.init()
    with tavci64.Channel.create() as ch:
        ch.send(b"ping")
        assert ch.recv(timeout=0.5) == b"ping"
PY
pytest() { (cd "$work/t" && "$python" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tail -1 | sed "s/ in [0-9.]*s$//"); }
same "the fixture from the installed entry point" "$(pytest)" "1 passed"
same "... and with -p tavci64.pytest_plugin" "$(pytest -p tavci64.pytest_plugin)" "1 passed"
echo 'pytest_plugins = ["tavci64.pytest_plugin"]' >"$work/t/conftest.py"
same "... and with the plugin named in conftest.py" "$(pytest)" "1 passed"
rm "$work/t/conftest.py"
# The fixture comes from the entry point, not from anything else on the path.
case $(pytest -p no:tavci64.pytest_plugin) in
*"1 error"*) ok ;;
*) fail "the plugin blocked, and the fixture still found" ;;
esac
finish
