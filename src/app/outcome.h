// The application's one shape of "a value or the text the user sees".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"

// Every operation of the application returns its value or the failure text
// shown on the note line; core errors become their display text on the way.
template <class T>
using Outcome = std::expected<T, std::string>;

// The 32-byte seed, absent until one is loaded, created or restored. An
// operation that signs, opens or encrypts refuses to run without one: an
// identity derived from a stand-in seed would be anyone's.
using Seed = std::optional<Key32>;

inline constexpr std::string_view NO_IDENTITY = "no identity yet: create or restore one";
