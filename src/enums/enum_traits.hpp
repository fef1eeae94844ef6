// Names, texts and codes of the system's closed option sets.
//
// Every option set is a one-byte enumeration whose code is the member's position in declaration
// order. Its member table (declared once, next to the enumeration) gives each member the name it
// is declared under and its text, the form every message, debug rendering and JSON document uses
// ("N/A" for CDMManeuverable::NotApplicable, "SGP4-XP" for MeanElementTheory::SGP4XP).
//
// Declaring an option set:
//
//   #define NV_OEM_FORMAT_MEMBERS(X) X(KVN, "KVN") X(XML, "XML")
//   NV_DECLARE_ENUM(OEMFormat, NV_OEM_FORMAT_MEMBERS)
//
// Adding a member is one line in the member list. An enumeration declared elsewhere (the time
// system, the reference frame) gets its table by a specialisation built from its own names
// (enums/core_enums.hpp).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace nv {

struct EnumMember {
  std::string_view name;  // as declared, e.g. "NotApplicable"
  std::string_view text;  // as printed, e.g. "N/A"
};

// Specialised for each option set by NV_DECLARE_ENUM / NV_DESCRIBE_ENUM with
//   static constexpr std::string_view type_name;
//   static constexpr std::array<EnumMember, N> members;
template <class E>
struct EnumTraits;

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  { EnumTraits<E>::type_name } -> std::convertible_to<std::string_view>;
  EnumTraits<E>::members;
};

template <DescribedEnum E>
inline constexpr std::size_t enum_size = EnumTraits<E>::members.size();

template <DescribedEnum E>
constexpr std::uint8_t enum_code(E value) {
  return static_cast<std::uint8_t>(value);
}

template <DescribedEnum E>
constexpr std::optional<E> enum_from_code(std::uint8_t code) {
  if (code >= enum_size<E>) return std::nullopt;
  return static_cast<E>(code);
}

// The member's text (the form every message prints).
template <DescribedEnum E>
constexpr std::string_view enum_text(E value) {
  return EnumTraits<E>::members[enum_code(value)].text;
}

// The member's declared name.
template <DescribedEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumTraits<E>::members[enum_code(value)].name;
}

// The member whose text is exactly `text` (case matters, nothing is trimmed).
template <DescribedEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& members = EnumTraits<E>::members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].text == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "`A`, `B`, `C`": the accepted texts in code order, for "expected one of" messages.
template <DescribedEnum E>
std::string enum_text_list() {
  std::string out;
  for (const auto& member : EnumTraits<E>::members) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += member.text;
    out += '`';
  }
  return out;
}

}  // namespace nv

// Both the text and the debug rendering of an option value are its text.
template <nv::DescribedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(E value, Context& context) const {
    return fmt::formatter<std::string_view>::format(nv::enum_text(value), context);
  }
};

#define NV_ENUM_DETAIL_ENUMERATOR(name, text) name,
#define NV_ENUM_DETAIL_MEMBER(name, text) ::nv::EnumMember{#name, text},

// Declares `enum class Type : std::uint8_t` and its member table; use inside namespace nv.
#define NV_DECLARE_ENUM(Type, MEMBERS)                                   \
  enum class Type : std::uint8_t { MEMBERS(NV_ENUM_DETAIL_ENUMERATOR) }; \
  template <>                                                            \
  struct EnumTraits<Type> {                                              \
    static constexpr std::string_view type_name = #Type;                 \
    static constexpr std::array members{MEMBERS(NV_ENUM_DETAIL_MEMBER)}; \
  };
