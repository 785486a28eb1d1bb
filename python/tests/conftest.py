# SPDX-License-Identifier: MIT
pytest_plugins = ["tavci64.pytest_plugin", "pytester"]
