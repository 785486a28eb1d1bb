// SPDX-License-Identifier: MIT
// Finding what is installed beside the tool (beside.cpp).
#pragma once

#include <string>

// A file installed in the library directory's tavci64/ beside this program,
// or in the build tree's folder build_dir; the variable env overrides both.
std::string find_beside_tool(const char *env, const char *name, const char *build_dir);
