/*
 * Gives the public-IP service address: the stored preference, or the default when empty.
 */
#include "link_settings.hpp"

#include "prefs.hpp"

namespace zorv::app {

std::string publicIPService() {
  std::string url = prefs().String("public-ip");
  return url.empty() ? defaultPublicIPService : url;
}

}  // namespace zorv::app
