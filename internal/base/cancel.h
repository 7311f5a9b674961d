// Cancellation: the token is a std::stop_token; a cancelled operation returns
// the one cancellation error, which callers recognise through any wrapping.
#pragma once

#include <stop_token>

#include "base/error.h"

namespace murmel {

// The error of a cancelled operation ("cancelled").
const Error& ErrCancelled();

// ErrCancelled when the token's stop was requested, otherwise no error.
inline Error TokenErr(const std::stop_token& token) { return token.stop_requested() ? ErrCancelled() : Error(); }

inline bool IsCancelled(const Error& err) { return err.Is(ErrCancelled()); }

}  // namespace murmel
