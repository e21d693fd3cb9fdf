// The key-exchange message a peer sends, taken by a fresh state of either role on every curve.
// The first byte picks the curve (low bits) and the role (bit 3); the rest is the message.
#include "fuzz_common.hpp"
#include "pake/constants.hpp"
#include "pake/pake.hpp"

using namespace zorv;

static int Run(uint8_t selector, std::span<const uint8_t> message) {
  const auto curve = pake::kCurveNames[(selector & 7) % pake::kCurveNames.size()];
  const int role = (selector >> 3) & 1;
  static constexpr uint8_t kPassword[] = {'p', 'a', 's', 's', '1', '2', '3'};
  auto p = pake::Init(kPassword, role, curve);
  FUZZ_CHECK(p.has_value());

  auto r = p->Update(message);
  auto k = p->SessionKey();
  FUZZ_CHECK(r.has_value() == k.has_value());
  if (k) FUZZ_CHECK(k->size() == 32);
  // The answer a role 1 state sends after taking the message must still be well formed.
  auto out = p->Bytes();
  FUZZ_CHECK(!out.empty());
  return 0;
}

ZORV_FUZZ_SELECTED_TARGET(Run)
