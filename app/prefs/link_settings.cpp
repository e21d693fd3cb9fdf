/*
 * Looks up the public address service on each call, so a changed preference counts at once.
 */
#include "prefs/link_settings.hpp"

#include "prefs/prefs.hpp"

namespace zorv::app {

std::string publicIPService() {
  std::string url = prefs().get(pref::publicIp);
  return url.empty() ? defaultPublicIPService : url;
}

}  // namespace zorv::app
