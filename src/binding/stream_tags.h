// The streamTags option: a set of tags in Python, a mask in the link.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

// The tags a streamTags argument names, bit n for tag n: None names none (any
// tag goes); otherwise an iterable of ints from 0 to 31.  A str, a bytes
// object, a single int or anything else raises TypeError, a tag out of range
// ValueError.
std::optional<std::uint32_t> stream_tags_argument(pybind11::handle value);

// The Python value of a mask: a frozenset of its tags, None for none.
pybind11::object stream_tags_object(const std::optional<std::uint32_t>& tags);
