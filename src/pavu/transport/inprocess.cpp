/*
 * Answers requests by calling the application's handler directly on the caller's thread, with no
 * socket or request checks in between. Start and Stop flip a flag that only Stop reads, so
 * requests are answered before Start and after Stop as well. Named channels live in a table apart
 * from that flag, with a queue size taken from the options applied at construction.
 */
#include <mutex>

#include "pavu/transport/transport.h"
#include "pavu/transport/transport_internal.h"

namespace pavu::transport {
namespace {

// No listener and no secret: Start and Stop only mark the state (Stop also closes the hub);
// requests reach the handler through HandleRequest. Internally locked.
class InProcessTransport final : public Transport {
 public:
  InProcessTransport(http::Handler handler, std::shared_ptr<websocket::Hub> hub, std::vector<Option> options)
      : handler_(std::move(handler)), hub_(hub ? std::move(hub) : std::make_shared<websocket::Hub>()) {
    // Options run in order, so the later of two that set the same field wins.
    for (auto& o : options) o(config_);
  }

  transport::Config Config() const override {
    std::lock_guard lock(mu_);
    return config_;
  }
  Result<void> Start() override {
    std::lock_guard lock(mu_);
    running_ = true;
    return tavro::Ok();
  }
  Result<void> Stop(Deadline) override {
    {
      std::lock_guard lock(mu_);
      if (!running_) return tavro::Ok();
      running_ = false;
    }
    // Reached once per started run, since the flag was cleared under the lock; the hub closes with
    // mu_ released, so Config() is not held up meanwhile.
    hub_->Close();
    return tavro::Ok();
  }
  http::Response HandleRequest(const http::Request& req) override {
    // Calling an empty std::function would throw, so a null handler gets a 404.
    if (!handler_) return http::Error(404, "404 page not found");
    return handler_(req);
  }
  Result<std::shared_ptr<tavro::Channel<std::string>>> OpenChannel(const std::string& name) override {
    return channels_.Open(name, Config().ChannelBufferSize);
  }
  void RegisterChannelHandler(const std::string& name, ChannelHandler h) override {
    channels_.Register(name, std::move(h));
  }
  void SetDefaultChannelHandler(ChannelHandler h) override { channels_.SetDefault(std::move(h)); }

 private:
  const http::Handler handler_;
  const std::shared_ptr<websocket::Hub> hub_;
  mutable std::mutex mu_;  // guards config_ and running_
  struct Config config_;
  bool running_ = false;
  internal::ChannelTable channels_;
};

}  // namespace

std::unique_ptr<Transport> NewInProcessTransport(http::Handler handler, std::shared_ptr<websocket::Hub> hub,
                                                 std::vector<Option> options) {
  return std::make_unique<InProcessTransport>(std::move(handler), std::move(hub), std::move(options));
}

}  // namespace pavu::transport
