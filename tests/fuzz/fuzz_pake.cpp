// The key-exchange message a peer sends, taken by a fresh state of either role on every curve.
// The first byte picks the curve (low bits) and the role (bit 3); the rest is the message.
#include "fuzz_common.hpp"
#include "pake/constants.hpp"
#include "pake/pake.hpp"

using namespace zorv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto curve = pake::kCurveNames[(data[0] & 7) % pake::kCurveNames.size()];
  const int role = (data[0] >> 3) & 1;
  static constexpr uint8_t kPassword[] = {'p', 'a', 's', 's', '1', '2', '3'};
  auto p = pake::Init(kPassword, role, curve);
  FUZZ_CHECK(p.has_value());

  auto r = p->Update(fuzz::Bytes(data + 1, size - 1));
  auto k = p->SessionKey();
  FUZZ_CHECK(r.has_value() == k.has_value());
  if (k) FUZZ_CHECK(k->size() == 32);
  // The answer a role 1 state sends after taking the message must still be well formed.
  auto out = p->Bytes();
  FUZZ_CHECK(!out.empty());
  return 0;
}
