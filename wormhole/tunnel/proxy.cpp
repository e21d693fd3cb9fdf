#include <array>
#include <thread>

#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::tunnel {
namespace {

class TcpStream : public Conn {
 public:
  explicit TcpStream(net::Conn c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return c_->WriteAll(data); }
  Result<> Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::Conn c_;
};

void copy(Conn& to, Conn& from) {
  std::vector<uint8_t> buf(kMaxPayload);
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0) return;
    if (!to.Write(std::span(buf).first(*n))) return;
  }
}

}  // namespace

ConnPtr WrapTcp(net::Conn conn) { return std::make_shared<TcpStream>(std::move(conn)); }

void Proxy(const ConnPtr& a, const ConnPtr& b) {
  // Whichever direction ends first closes both connections, which ends the other one too; both
  // closes are idempotent, so the copy that ends second repeats them harmlessly.
  auto finish = [&] {
    (void)a->Close();
    (void)b->Close();
  };
  std::thread back([&] {
    copy(*a, *b);
    finish();
  });
  copy(*b, *a);
  finish();
  back.join();
}

}  // namespace zorv::wormhole::tunnel
