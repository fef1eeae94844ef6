#include "enums/relative_orbit_family.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace nv {

std::expected<RelativeOrbitFamily, OptionError> relative_orbit_family_from_string(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Operators write the two circumnavigations out; configuration names such as "safety
  // ellipse" are refused because mapping them would drop the parameterisation they stand for.
  static constexpr std::pair<std::string_view, RelativeOrbitFamily> accepted[] = {
      {"NMC", RelativeOrbitFamily::NMC},
      {"FMC", RelativeOrbitFamily::FMC},
      {"PERCH", RelativeOrbitFamily::PERCH},
      {"DRIFT", RelativeOrbitFamily::DRIFT},
      {"NATURAL MOTION CIRCUMNAVIGATION", RelativeOrbitFamily::NMC},
      {"FORCED MOTION CIRCUMNAVIGATION", RelativeOrbitFamily::FMC},
  };
  for (const auto& [text, family] : accepted) {
    if (upper == text) return family;
  }
  return std::unexpected(OptionError{fmt::format("unknown RelativeOrbitFamily variant: '{}'", name)});
}

}  // namespace nv
