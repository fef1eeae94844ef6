// An option whose members carry parameters: one member (its tag is the position in the member
// list) with that member's parameters, immutable once built. Each member type names itself
// with `static constexpr std::string_view name` and compares its parameters with a defaulted
// `==` (floats by float equality, so NaN is never equal and 0.0 equals -0.0).
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace nv {

template <class... Members>
class TaggedOption {
 public:
  using Variant = std::variant<Members...>;

  const Variant& variant() const { return value_; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value_.index()); }

  // The member's name, without parameters.
  std::string_view name() const {
    return std::visit([](const auto& member) { return std::remove_cvref_t<decltype(member)>::name; }, value_);
  }

  template <class Member>
  const Member* get_if() const {
    return std::get_if<Member>(&value_);
  }

  // Same member and equal parameters.
  friend bool operator==(const TaggedOption&, const TaggedOption&) = default;

 protected:
  explicit TaggedOption(Variant value) : value_(std::move(value)) {}

 private:
  Variant value_;
};

}  // namespace nv
