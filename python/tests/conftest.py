pytest_plugins = ["tavci64.pytest_plugin"]
