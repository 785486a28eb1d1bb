// SPDX-License-Identifier: MIT
// The little of the C++ runtime that tavci's C++ code calls, so that tavci is
// linked without the C++ library: carrying it, even statically, costs the
// tool more at start-up (its initialisers, relocations and pages) than most
// commands take. The code is built without exceptions, so it reaches the
// functions below only when memory runs out or a length is impossible; each
// ends the program as the uncaught exception would have, saying which it was.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

[[noreturn]] void terminate_with(const char *type, const char *what) {
    fprintf(stderr, "terminate called after throwing an instance of '%s'\n  what():  %s\n", type,
            what);
    abort();
}

} // namespace

void *operator new(std::size_t size) {
    void *p = malloc(size != 0 ? size : 1);
    if (p == nullptr)
        terminate_with("std::bad_alloc", "std::bad_alloc");
    return p;
}

void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, std::size_t) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete[](void *p, std::size_t) noexcept { free(p); }

namespace std {

void __throw_bad_alloc() { terminate_with("std::bad_alloc", "std::bad_alloc"); }
void __throw_bad_array_new_length() {
    terminate_with("std::bad_array_new_length", "std::bad_array_new_length");
}
void __throw_length_error(const char *what) { terminate_with("std::length_error", what); }
void __throw_logic_error(const char *what) { terminate_with("std::logic_error", what); }
void __throw_out_of_range(const char *what) { terminate_with("std::out_of_range", what); }
// The format's arguments are left out: the text names the function.
void __throw_out_of_range_fmt(const char *what, ...) { terminate_with("std::out_of_range", what); }

} // namespace std
