// Whether a list holds a value: the one spelling of "find is not end" for the
// short lists of identifiers and names that access checks walk.
#pragma once

#include <algorithm>
#include <iterator>

namespace torvane::util {

template <class List, class Value>
bool Contains(const List& list, const Value& value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

}  // namespace torvane::util
