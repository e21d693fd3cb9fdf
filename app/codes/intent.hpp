// Android intent URIs ("intent:...#Intent;...;end"), which only the mobile code paths open.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorv::app {

struct ExtraValue {
  std::string Type;  // one letter: S, B, b, c, d, f, i, l, s
  std::string Value;
};

struct Intent {
  std::string Action, Data, Type, Package, Component;
  std::vector<std::string> Categories;
  std::string Flags;  // "0x%08X"
  std::string Scheme, SourceBounds, Identifier;
  std::map<std::string, ExtraValue> Extras;
  std::shared_ptr<Intent> Selector;

  Intent& SetAction(std::string v) { Action = std::move(v); return *this; }
  Intent& SetData(std::string v) { Data = std::move(v); return *this; }
  Intent& SetType(std::string v) { Type = std::move(v); return *this; }
  Intent& SetPackage(std::string v) { Package = std::move(v); return *this; }
  Intent& SetComponent(std::string v) { Component = std::move(v); return *this; }
  Intent& SetFlags(std::string v) { Flags = std::move(v); return *this; }
  Intent& SetScheme(std::string v) { Scheme = std::move(v); return *this; }
  Intent& AddCategory(std::string v) { Categories.push_back(std::move(v)); return *this; }
  Intent& PutExtra(const std::string& name, std::string type, std::string value);
  Intent& PutStringExtra(const std::string& name, std::string value);
  Intent& PutIntExtra(const std::string& name, long long value);
  Intent& PutBoolExtra(const std::string& name, bool value);

  std::string String() const;
};

// Opens the first of the given settings screens of a package that the system accepts.
void idActions(const std::string& package, const std::vector<std::string>& actions);
// The package of a resolver answer "default=<package>/<activity>" (or ";"), else "".
std::string defaultPackage(const std::string& answer);

}  // namespace zorv::app
