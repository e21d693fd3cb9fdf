/*
 * Runs one side of the exchange as a small state machine. Init turns the password into the scalar
 * w, draws a secret scalar and, for role 0, computes X at once; role 1 has no point until it has
 * seen X. Update reads the peer's message, validates its point, strips the password term with
 * Unblind and hashes the transcript into the key. Everything lives in State, from which Bytes can
 * write a message at any stage. Role 0 must therefore send Bytes before its Update, and role 1
 * after it.
 */
#include "pake/pake.hpp"

#include <optional>
#include <string>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "crypt/random.hpp"
#include "pake/constants.hpp"
#include "pake/group.hpp"
#include "pake/wire.hpp"

namespace zorv::pake {
namespace {

BNCtx newCtx() {
  BNCtx c(BN_CTX_new());
  if (!c) throw std::bad_alloc();
  return c;
}

// The digest is reduced so that w is a valid scalar for the group. On ed25519, whose order is just
// above 2^252, up to 15 multiples of the order are taken off; on P-521 the 256-bit digest is
// already smaller and stays as it is.
BigNum passwordScalar(std::span<const uint8_t> password, const BIGNUM* order) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(password.data(), password.size(), digest);
  BigNum w = BNFromBigEndian(digest);
  OPENSSL_cleanse(digest, sizeof digest);
  BNCtx ctx = newCtx();
  if (BN_nnmod(w.get(), w.get(), order, ctx.get()) != 1) throw std::bad_alloc();
  return w;
}

BigNum secretScalar(const BIGNUM* order) {
  BNCtx ctx = newCtx();
  uint8_t raw[kSecretSize];
  for (;;) {
    crypt::FillRandom(raw, "can't get random secret");
    BigNum k = BNFromBigEndian(raw);
    if (BN_nnmod(k.get(), k.get(), order, ctx.get()) != 1) throw std::bad_alloc();
    // A zero k would make k·G the identity, so such a draw is thrown away and the loop goes round
    // again.
    if (!BN_is_zero(k.get())) {
      OPENSSL_cleanse(raw, sizeof raw);
      return k;
    }
  }
}

std::optional<Point> peerPoint(BigNum& u, BigNum& v) {
  if (!u || !v) return std::nullopt;
  return Point{std::move(u), std::move(v)};
}

}  // namespace

struct Pake::State {
  int role = 0;
  // Not owned: FindGroup keeps its groups in a static map.
  const Group* group = nullptr;
  std::vector<uint8_t> password;
  BigNum w, secret;
  std::optional<Point> x, y;  // role 0's and role 1's blinded points, once known
  std::optional<std::vector<uint8_t>> key;

  ~State() {
    OPENSSL_cleanse(password.data(), password.size());
    if (key) OPENSSL_cleanse(key->data(), key->size());
  }

  // Needs x and y to be set, as both are dereferenced. X is hashed before Y whichever role runs
  // this; with each side putting its own point first, the keys would never match.
  void agree(const Point& z) {
    std::vector<uint8_t> input(password);
    const Point* points[] = {&*x, &*y, &z};
    for (const Point* p : points) {
      for (const BIGNUM* c : {p->u.get(), p->v.get()}) {
        auto b = BNToBigEndian(c);
        input.insert(input.end(), b.begin(), b.end());
      }
    }
    key.emplace(SHA256_DIGEST_LENGTH);
    SHA256(input.data(), input.size(), key->data());
    OPENSSL_cleanse(input.data(), input.size());
  }
};

Pake::Pake(std::unique_ptr<State> s) : s_(std::move(s)) {}
// A moved-from Pake holds no State, so it may only be destroyed or assigned to.
Pake::Pake(Pake&&) noexcept = default;
Pake& Pake::operator=(Pake&&) noexcept = default;
Pake::~Pake() = default;

Result<Pake> Init(std::span<const uint8_t> password, int role, std::string_view curve) {
  if (role != 0 && role != 1) return Failf("no such role {}", role);
  const Group* group = FindGroup(curve);
  if (!group) return Fail(std::string(kErrNoSuchCurve));
  auto s = std::make_unique<Pake::State>();
  s->role = role;
  s->group = group;
  s->password.assign(password.begin(), password.end());
  s->w = passwordScalar(password, group->Order());
  s->secret = secretScalar(group->Order());
  if (role == 0) {
    s->x = group->Blind(s->secret.get(), s->w.get(), group->U());
    // a·G = −w·U has the chance of guessing the secret; draw again rather than send the identity.
    while (!s->x) {
      s->secret = secretScalar(group->Order());
      s->x = group->Blind(s->secret.get(), s->w.get(), group->U());
    }
  }
  return Pake(std::move(s));
}

int Pake::Role() const { return s_->role; }

std::string_view Pake::Curve() const { return s_->group->Name(); }

std::vector<uint8_t> Pake::Bytes() const {
  std::string text = WriteMessage(s_->role, *s_->group, s_->x ? &*s_->x : nullptr, s_->y ? &*s_->y : nullptr);
  return {text.begin(), text.end()};
}

Result<> Pake::Update(std::span<const uint8_t> message) {
  PeerMessage peer = TRY(ReadMessage(message, s_->role == 0));
  // A message without a Role reads as role 0, so role 0 refuses it as its own.
  if (peer.role == s_->role) return Fail(std::string(kErrOwnRole));
  const Group& g = *s_->group;
  if (s_->role == 1) {
    auto x = peerPoint(peer.u, peer.v);
    if (!x || !g.Valid(*x)) return Fail(std::string(kErrXNotOnCurve));
    auto y = g.Blind(s_->secret.get(), s_->w.get(), g.V());
    // Both results are kept in locals until they are known to be good, so a failed Update leaves
    // the state as it was.
    auto z = g.Unblind(s_->secret.get(), s_->w.get(), g.U(), *x);
    // Only a peer that knows the password can make X − w·U vanish; there is no key to agree then.
    if (!y || !z) return Fail("key exchange gave the identity point");
    s_->x = std::move(x);
    s_->y = std::move(y);
    s_->agree(*z);
    return Ok();
  }
  auto y = peerPoint(peer.u, peer.v);
  if (!y || !g.Valid(*y)) return Fail(std::string(kErrYNotOnCurve));
  auto z = g.Unblind(s_->secret.get(), s_->w.get(), g.V(), *y);
  if (!z) return Fail("key exchange gave the identity point");
  s_->y = std::move(y);
  s_->agree(*z);
  return Ok();
}

Result<std::vector<uint8_t>> Pake::SessionKey() const {
  if (!s_->key) return Fail(std::string(kErrNoSessionKey));
  return *s_->key;
}

}  // namespace zorv::pake
