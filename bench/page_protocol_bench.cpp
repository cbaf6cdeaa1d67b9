// The page protocol's event delivery: one event to many listeners of one page.
//
//   build/dev/bench/page_protocol_bench
#include <benchmark/benchmark.h>

#include "taviscor/platform/webview/permissions.hpp"
#include "webview/page_protocol.hpp"

namespace {

using namespace taviscor::platform::webview;

// Takes every frame and forgets it, with all the room a page may have.
class DiscardingChannel final : public PageChannel {
 public:
  void send(PageFrame frame) override { bytes += frame.size(); }
  void close(std::string) override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::size_t room() const override { return 32u << 20; }
  std::size_t bytes = 0;

 private:
  bool closed_ = false;
};

// Args: listeners, payload bytes. Pages whose frames would not fit are dropped
// before any frame is made, so the big cases measure that refusal.
void BM_DeliverOneEvent(benchmark::State& state) {
  AppContext context;
  context.permissions = main_capability();
  context.host.enabled = false;
  auto core = std::make_shared<AppCore>(std::move(context), nullptr, nullptr);
  const auto listeners = static_cast<std::size_t>(state.range(0));
  const Event event{"news", std::string(static_cast<std::size_t>(state.range(1)), 'x'), std::nullopt};
  std::size_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DiscardingChannel channel;
    PageProtocol page(core->context(), core, "main", channel, [](std::function<void(PageProtocol&)>) {});
    for (std::size_t i = 0; i < listeners; ++i) page.handle_text(R"({"id":1,"op":"listen","event":"news"})");
    channel.bytes = 0;
    state.ResumeTiming();
    page.deliver(prepare_event(event));
    sent += channel.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  core->shutdown();
}
BENCHMARK(BM_DeliverOneEvent)
    ->Args({1, 64 << 10})
    ->Args({1024, 1 << 10})
    ->Args({1024, 16 << 10})
    ->Args({1024, 900 << 10})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
