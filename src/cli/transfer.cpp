/*
 * Both actions fail at once with a fixed message and ignore their values.
 */
#include "cli/app.hpp"

namespace zorv::cli {

Result<> SendAction(const Values&) { return Fail("sending is not part of this build yet"); }
Result<> ReceiveAction(const Values&) { return Fail("receiving is not part of this build yet"); }

}  // namespace zorv::cli
