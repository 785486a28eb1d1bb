# SPDX-License-Identifier: MIT
# Writes the pkg-config files tavci64.pc, tavci64-sim.pc and tavci64-diag.pc into
# DIR/LIBDIR/pkgconfig, for the prefix PREFIX. Run at install time (and by the
# tests with cmake -P):
#   PREFIX       the install prefix; a relative one is taken from the working
#                directory of the install, as cmake --install --prefix takes it
#                (without $ENV{DESTDIR}, which the files are copied under but
#                never name)
#   DIR          where to write: PREFIX, or a staging copy of it
#   LIBDIR, INCLUDEDIR  relative to the prefix (GNUInstallDirs)
#   VERSION      the library's version
#   RELOCATABLE  ON: the files find the prefix from where they lie, so the
#                installed tree can be moved (unless LIBDIR or INCLUDEDIR lies
#                out of it); OFF: the prefix written out, as pkg-config needs
#                to drop its system directories from the flags
foreach(name PREFIX DIR LIBDIR INCLUDEDIR VERSION)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "tavci64-pkgconfig.cmake: ${name} is not set")
  endif()
endforeach()
# In script mode (cmake --install, cmake -P) the current binary directory is
# the working directory.
cmake_path(ABSOLUTE_PATH PREFIX BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
# LIBDIR and INCLUDEDIR may be absolute (GNUInstallDirs takes them so): one in
# the prefix is named from it like a relative one, one elsewhere as it is.
set(outside OFF)
foreach(name LIBDIR INCLUDEDIR)
  set(dir "${${name}}")
  if(IS_ABSOLUTE "${dir}")
    cmake_path(IS_PREFIX PREFIX "${dir}" NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH dir "${PREFIX}" "${dir}")
    else()
      set(outside ON)
      set(PC_${name} "${dir}")
    endif()
  endif()
  if(NOT DEFINED PC_${name})
    set(PC_${name} "\${prefix}/${dir}")
  endif()
  set(REL_${name} "${dir}")
endforeach()
# The files go into DIR like the rest of the prefix; a library directory out
# of it is put under DIR as DESTDIR would put it.
set(pcdir "${DIR}/${REL_LIBDIR}/pkgconfig")
cmake_path(ABSOLUTE_PATH REL_LIBDIR BASE_DIRECTORY "${PREFIX}" OUTPUT_VARIABLE libdir_full)
if(RELOCATABLE AND NOT outside)
  file(RELATIVE_PATH to_prefix "${libdir_full}/pkgconfig" "${PREFIX}")
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(PC_PREFIX "\${pcfiledir}/${to_prefix}")
else()
  # A prefix written as "/usr/" or "/usr/./" would not match /usr/include.
  cmake_path(NORMAL_PATH PREFIX OUTPUT_VARIABLE PC_PREFIX)
  string(REGEX REPLACE "(.)/$" "\\1" PC_PREFIX "${PC_PREFIX}")
endif()
foreach(pc tavci64 tavci64-sim tavci64-diag)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in" "${pcdir}/${pc}.pc" @ONLY)
endforeach()
