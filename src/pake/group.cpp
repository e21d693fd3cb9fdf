#include "pake/group.hpp"

#include <map>
#include <string>

#include "pake/constants.hpp"

namespace zorv::pake {

const Group* FindGroup(std::string_view name) {
  // Deriving U and V costs a few square roots; do it once, before any thread can race on it.
  static const std::map<std::string, std::unique_ptr<Group>, std::less<>> groups = [] {
    std::map<std::string, std::unique_ptr<Group>, std::less<>> m;
    for (std::string_view curve : kCurveNames) {
      if (const auto* params = FindWeierstrassParams(curve)) {
        m.emplace(curve, NewWeierstrassGroup(*params));
      } else {
        m.emplace(curve, NewEdwardsGroup());
      }
    }
    return m;
  }();
  auto it = groups.find(name);
  return it == groups.end() ? nullptr : it->second.get();
}

}  // namespace zorv::pake
