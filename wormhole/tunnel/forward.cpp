// Forward and Serve: the accept loops that join local TCP connections to tunnel streams.
#include <list>
#include <thread>

#include "tunnel/plainlog.hpp"
#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::tunnel {
namespace {

// The connections an accept loop has running: each proxies on a thread of its own; the loop
// reaps finished ones as it goes and, when it returns, closes the rest and joins them, so no task
// outlives the call.
class Tasks {
 public:
  ~Tasks() { closeAll(); }

  void start(std::function<void(Tasks&, size_t)> body) {
    reap();
    std::lock_guard lk(mu_);
    const size_t key = next_++;
    auto& t = tasks_.emplace_back();
    t.key = key;
    t.thread = std::thread([this, key, body = std::move(body)] {
      body(*this, key);
      std::lock_guard lk(mu_);
      for (auto& e : tasks_) {
        if (e.key == key) e.done = true;
      }
    });
  }
  // Connections of a task, closed when the loop ends early.
  void hold(size_t key, ConnPtr a, ConnPtr b) {
    bool closeNow = false;
    {
      std::lock_guard lk(mu_);
      closeNow = closing_;
      for (auto& e : tasks_) {
        if (e.key == key) e.conns = {a, b};
      }
    }
    if (closeNow) {
      (void)a->Close();
      (void)b->Close();
    }
  }
  void closeAll() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      for (auto& e : tasks_) {
        for (auto& c : e.conns) {
          if (c) (void)c->Close();
        }
      }
    }
    for (;;) {
      std::thread t;
      {
        std::lock_guard lk(mu_);
        if (tasks_.empty()) break;
        t = std::move(tasks_.front().thread);
        tasks_.pop_front();
      }
      t.join();
    }
  }

 private:
  struct Task {
    size_t key = 0;
    std::thread thread;
    bool done = false;
    std::array<ConnPtr, 2> conns;
  };
  void reap() {
    std::list<Task> finished;
    {
      std::lock_guard lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done) {
          finished.splice(finished.end(), tasks_, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : finished) t.thread.join();
  }

  std::mutex mu_;
  std::list<Task> tasks_;
  size_t next_ = 0;
  bool closing_ = false;
};

// Closes a listener when ctx ends or the session stops, for as long as it lives.
class Watcher {
 public:
  Watcher(const Ctx& ctx, const SessionPtr& s, std::function<void()> close) : ctx_(ctx), s_(s) {
    if (ctx_) ctxId_ = ctx_->OnCancel(close);
    stopId_ = s_->OnStop(std::move(close));
  }
  ~Watcher() {
    if (ctx_ && ctxId_) ctx_->RemoveCallback(ctxId_);
    if (stopId_) s_->RemoveOnStop(stopId_);
  }

 private:
  Ctx ctx_;
  SessionPtr s_;
  uint64_t ctxId_ = 0, stopId_ = 0;
};

}  // namespace

namespace {

// A session that stopped ends Forward and Serve without an error, unless it stopped for a cause.
Result<> endResult(const Session& s) {
  if (auto cause = s.EndCause()) return std::unexpected(*cause);
  return Ok();
}

}  // namespace

Result<> Tunnel::Forward(const Ctx& ctx, std::string_view listenAddress) {
  std::shared_ptr<net::TcpListener> ln = TRY(net::Listen(listenAddress));
  PlainLogf("tunnel forward: listening on {}", listenAddress);
  Result<> result;
  {
    Watcher w(ctx, session_, [ln] { (void)ln->Close(); });
    Tasks tasks;
    for (;;) {
      auto c = ln->Accept();
      if (!c) {
        result = std::unexpected(c.error());
        break;
      }
      tasks.start([this, ctx, tcp = std::move(*c)](Tasks& ts, size_t key) {
        auto s = session_->Dial(ctx, tcp->RemoteAddr());
        if (!s) {
          PlainLogf("tunnel forward: failed to dial tunnel: {}", s.error());
          (void)tcp->Close();
          return;
        }
        ConnPtr a = WrapTcp(tcp), b = *s;
        ts.hold(key, a, b);
        Proxy(a, b);
      });
    }
    (void)ln->Close();
  }
  if (session_->Stopped()) return endResult(*session_);
  return result;
}

Result<> Tunnel::Serve(const Ctx& ctx, std::string_view targetAddress) {
  auto ln = session_->Listen();
  PlainLogf("tunnel serve: waiting for tunnel connections, target={}", targetAddress);
  Result<> result;
  {
    Watcher w(ctx, session_, [ln] { (void)ln->Close(); });
    Tasks tasks;
    const std::string target(targetAddress);
    for (;;) {
      auto s = ln->Accept();
      if (!s) {
        result = std::unexpected(s.error());
        break;
      }
      tasks.start([ctx, target, stream = std::move(*s)](Tasks& ts, size_t key) {
        // ctx, not a time limit, bounds the dial, so a cancelled Serve does not wait on it.
        auto tcp = net::Dial(target, std::chrono::milliseconds(0), ctx);
        if (!tcp) {
          PlainLogf("tunnel serve: failed to dial {}: {}", target, tcp.error());
          (void)stream->Close();
          return;
        }
        ConnPtr a = WrapTcp(*tcp), b = stream;
        ts.hold(key, a, b);
        Proxy(a, b);
      });
    }
    (void)ln->Close();
  }
  if (session_->Stopped()) return endResult(*session_);
  return result;
}

}  // namespace zorv::wormhole::tunnel
