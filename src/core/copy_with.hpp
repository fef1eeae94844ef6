// The body of a value type's with_* builder: a copy of the record with one member replaced.
// Builders that ignore a value they cannot use test it first and return the record unchanged.
#pragma once

#include <utility>

namespace nv {

template <class Record, class Member, class Value>
[[nodiscard]] Record copy_with(const Record& record, Member Record::*member, Value&& value) {
  Record copy = record;
  copy.*member = std::forward<Value>(value);
  return copy;
}

}  // namespace nv
