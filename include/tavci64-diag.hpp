// SPDX-License-Identifier: MIT
// tavci64-diag.hpp - the diagnosis of libtavci64-diag.so.1 for tavci64.hpp.
//
// Included in any one translation unit of a program that links the diagnosis
// library (tavci64::diag, pkg-config tavci64-diag), it makes the
// tavci64::error thrown by tavci64::init, channel::create, create_shared and
// open carry the explanation: what() is the usual text, then a newline and
// the diagnosis's lines. A program that does not include it is unchanged.
#ifndef TAVCI64_DIAG_HPP
#define TAVCI64_DIAG_HPP

#include <optional>
#include <string>

#include "tavci64-diag.h"
#include "tavci64.hpp"

namespace tavci64::diag {

/* The explanation of a failed call (TAVCI_DIAG_INITIALIZE, _CREATE, _OPEN),
 * or nothing where the diagnosis has none (see tavci_diag_explain(3)). */
inline std::optional<std::string> explain(int call, int status, const TavCiKey *key,
                                          unsigned flags = 0) {
    char *text = nullptr;
    if (tavci_diag_explain(call, status, key, flags, &text) != 0)
        return std::nullopt;
    std::string s(text);
    tavci_diag_free(text);
    return s;
}

#if TAVCI64_EXCEPTIONS
namespace detail {
inline std::string explain_for_error(int call, int status, const TavCiKey *key) {
    std::string why = diag::explain(call, status, key).value_or(std::string());
    if (!why.empty() && why.back() == '\n')
        why.pop_back();
    return why;
}
// Set before main: from then on the throwing forms ask the diagnosis.
inline const bool installed = (tavci64::detail::explain_failure = &explain_for_error, true);
} // namespace detail
#endif

} // namespace tavci64::diag

#endif
