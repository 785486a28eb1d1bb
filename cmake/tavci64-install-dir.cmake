# SPDX-License-Identifier: MIT
# Included by the install's own code: tavci_install_dir(VAR DIR) sets VAR to
# the absolute folder DIR (relative to the prefix, or absolute) is installed
# to, without $ENV{DESTDIR}. A relative prefix is taken from the working
# directory of the install, as cmake --install --prefix takes it (in script
# mode the current binary directory is the working directory).
function(tavci_install_dir var dir)
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    OUTPUT_VARIABLE prefix)
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${prefix}" OUTPUT_VARIABLE full)
  set(${var} "${full}" PARENT_SCOPE)
endfunction()
