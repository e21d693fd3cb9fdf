// The error texts that code elsewhere recognises (by substring, through every wrapped cause), so
// each is written once. Peers see some of them on the wire: they never change.
#pragma once

#include <string_view>

namespace zorv {

// End of a stream before anything was read, and a stream that ended inside a read.
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
// The relay refused the relay password.
inline constexpr std::string_view kBadPassword = "bad password";
// A relay out of descriptors sends this as its first frame and closes.
inline constexpr std::string_view kRelayBusy = "relay busy";
// One side of a transfer gives up: its last word to the peer.
inline constexpr std::string_view kRefusingFiles = "refusing files";
// A session whose connection went away under it (the relay or the other side's process).
inline constexpr std::string_view kConnectionLost =
    "the connection to the other side was lost (the relay or the other computer went away); run the transfer "
    "again to resume it";
// A sealed message that does not open with the key.
inline constexpr std::string_view kAuthFailed = "message authentication failed";

}  // namespace zorv
