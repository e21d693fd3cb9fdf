// The addresses that links, the QR panel and the local relay name: build settings with neutral
// placeholders (the preference public-ip overrides the lookup service at run time).
#pragma once

#include <string>

namespace zorv::app {

#ifndef ZORV_SHARE_LINK_BASE
#define ZORV_SHARE_LINK_BASE "https://zorv.example.org/open#"
#endif
#ifndef ZORV_RELEASE_PAGE
#define ZORV_RELEASE_PAGE "https://code.zorv.example.org/zorv/releases"
#endif
#ifndef ZORV_SCANNER_PAGE
#define ZORV_SCANNER_PAGE "https://zorv.example.org/scanner/"
#endif
#ifndef ZORV_PUBLIC_IP_SERVICE
#define ZORV_PUBLIC_IP_SERVICE "https://ip.zorv.example.org/"
#endif

// An https page of the program whose fragment carries a share link's payload; 30 characters.
inline const std::string shareLinkBase = ZORV_SHARE_LINK_BASE;
inline const std::string releasePage = ZORV_RELEASE_PAGE;
inline const std::string scannerPage = ZORV_SCANNER_PAGE;
inline const std::string defaultPublicIPService = ZORV_PUBLIC_IP_SERVICE;

// The preference public-ip, or the built-in service when it is empty.
std::string publicIPService();

}  // namespace zorv::app
