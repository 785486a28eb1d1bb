/* SPDX-License-Identifier: MIT */
/* The version macros match the project version and the SONAME, and compare as
 * numbers in #if. A mismatch stops the build. */
#include "tavci64.h"

#if TAVCI64_VERSION_MAJOR != EXPECT_MAJOR || TAVCI64_VERSION_MINOR != EXPECT_MINOR ||              \
    TAVCI64_VERSION_PATCH != EXPECT_PATCH
#error "the version macros differ from the project version"
#endif
#if TAVCI64_VERSION_MAJOR != EXPECT_SOVERSION
#error "the major version differs from the SONAME's"
#endif
#if TAVCI64_VERSION_MINOR > 99 || TAVCI64_VERSION_PATCH > 99
#error "TAVCI64_VERSION cannot hold a minor or patch number above 99"
#endif
#if TAVCI64_VERSION !=                                                                             \
    TAVCI64_VERSION_MAJOR * 10000 + TAVCI64_VERSION_MINOR * 100 + TAVCI64_VERSION_PATCH
#error "TAVCI64_VERSION is not MAJOR*10000+MINOR*100+PATCH"
#endif

int version_check_major(void) { return TAVCI64_VERSION_MAJOR; }
