# SPDX-License-Identifier: MIT
"""The package's build backend: setuptools, run on a copy of the source tree.

setuptools builds in the tree it is given and leaves build/ and
tavci64.egg-info/ there; pip hands it the source tree itself. Every hook but
the editable one runs in a scratch copy instead, so that installing leaves the
tree as it was.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from typing import Any, Callable, Dict, List, Optional

from setuptools import build_meta as _setuptools

ConfigSettings = Optional[Dict[str, Any]]

_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_LEFT_OUT = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", "tests", ".*")


def _in_a_copy(hook: Callable[..., Any], *args: Any) -> Any:
    """hook(*args) in a scratch copy of the source tree; paths in args are absolute."""
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="tavci64-build-") as scratch:
        tree = os.path.join(scratch, "src")
        shutil.copytree(_SOURCE, tree, ignore=_LEFT_OUT)
        os.chdir(tree)
        try:
            return hook(*args)
        finally:
            os.chdir(cwd)


def _absolute(path: Optional[str]) -> Optional[str]:
    return None if path is None else os.path.abspath(path)


def get_requires_for_build_wheel(config_settings: ConfigSettings = None) -> List[str]:
    return list(_in_a_copy(_setuptools.get_requires_for_build_wheel, config_settings))


def get_requires_for_build_sdist(config_settings: ConfigSettings = None) -> List[str]:
    return list(_in_a_copy(_setuptools.get_requires_for_build_sdist, config_settings))


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: ConfigSettings = None) -> str:
    return str(
        _in_a_copy(_setuptools.prepare_metadata_for_build_wheel, _absolute(metadata_directory), config_settings)
    )


def build_wheel(
    wheel_directory: str, config_settings: ConfigSettings = None, metadata_directory: Optional[str] = None
) -> str:
    return str(
        _in_a_copy(
            _setuptools.build_wheel, _absolute(wheel_directory), config_settings, _absolute(metadata_directory)
        )
    )


def build_sdist(sdist_directory: str, config_settings: ConfigSettings = None) -> str:
    return str(_in_a_copy(_setuptools.build_sdist, _absolute(sdist_directory), config_settings))


# An editable install points at the tree itself, so it builds there; git
# ignores what it leaves.
if hasattr(_setuptools, "build_editable"):
    build_editable = _setuptools.build_editable
    get_requires_for_build_editable = _setuptools.get_requires_for_build_editable
    prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable
