// The child mode: `zorv_app_tests --child <type>:<key>...` opens the preference store of the
// environment's storage root in this new process and prints "key=value" per key; types are
// s (string), b (bool), i (integer) and secret, "absent" marks a key the store lacks.
#include <cstdio>
#include <string>

#include "app_test_util.hpp"
#include "prefs.hpp"

namespace zorv::app::test {

int childMain(int argc, char** argv) {
  Preferences p(storageRoot() + "/" + kPreferencesFile);
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto colon = arg.find(':');
    std::string type = arg.substr(0, colon), key = arg.substr(colon + 1);
    std::string value;
    if (type == "secret") {
      value = p.Secret(key);
    } else if (!p.Has(key)) {
      value = "absent";
    } else if (type == "b") {
      value = p.Bool(key) ? "true" : "false";
    } else if (type == "i") {
      value = std::to_string(p.Int(key));
    } else {
      value = p.String(key);
    }
    std::printf("%s=%s\n", key.c_str(), value.c_str());
  }
  return 0;
}

}  // namespace zorv::app::test
