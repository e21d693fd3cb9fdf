/*
 * Encodes a message and sends it, unless encoding fails first.
 */
#include "comm/comm.hpp"
#include "message/message.hpp"

namespace zorv::message {

Result<> Send(comm::Comm& comm, const Key& key, const Message& m) {
  auto payload = TRY(Encode(key, m));
  return comm.Send(payload);
}

}  // namespace zorv::message
