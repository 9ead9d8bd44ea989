// Frames per second through dummy.ko's transmit against a transmit function
// that only frees the buffer: the driver call alone (on one and on four
// simulated processors at once) and the host's whole transmit path. Each
// ratio is the module's per-frame cost over the empty function's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module_bench.h"
#include "ratio_reporter.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev.h"
#include "tavik/percpu_host.h"
#include "tavik/socket_buffer.h"

namespace {

using namespace tavik;

extern "C" int empty_xmit(socket_buffer* skb, netdev_record*) {
  consume_skb(skb);
  return TRANSMIT_TAKEN;
}

const netdev_callbacks empty_ops = [] {
  netdev_callbacks ops{};
  ops.on_transmit = empty_xmit;
  return ops;
}();

void empty_setup(netdev_record* dev) { dev->netdev_ops = &empty_ops; }

netdev_record* empty_dev = nullptr;
netdev_record* dummy_dev = nullptr;

// The driver's transmit call alone: buffers are made in batches outside
// the timed region, so what is measured is the call and the buffer's free.
void transmit_call(benchmark::State& state, netdev_record* dev) {
  host::cpu_binding on(static_cast<unsigned>(state.thread_index()));
  constexpr unsigned batch = 256;
  std::vector<socket_buffer*> buffers(batch);
  unsigned next = batch;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      for (auto& b : buffers) std::memset(skb_put(b = rx_buffer_alloc(dev, 60), 60), 0xa5, 60);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(dev->netdev_ops->on_transmit(buffers[next++], dev));
  }
  while (next < batch) consume_skb(buffers[next++]);
  state.SetItemsProcessed(state.iterations());
}

// The host's whole transmit path: allocate, copy, call.
void transmit_path(benchmark::State& state, netdev_record* dev) {
  host::cpu_binding on(static_cast<unsigned>(state.thread_index()));
  const std::vector<uint8_t> frame(60, 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(host::dev_xmit(dev, frame));
  state.SetItemsProcessed(state.iterations());
}

void BM_empty_call(benchmark::State& state) { transmit_call(state, empty_dev); }
void BM_dummy_call(benchmark::State& state) { transmit_call(state, dummy_dev); }
void BM_empty_path(benchmark::State& state) { transmit_path(state, empty_dev); }
void BM_dummy_path(benchmark::State& state) { transmit_path(state, dummy_dev); }

BENCHMARK(BM_empty_call)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_dummy_call)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_empty_path)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_dummy_path)->UseRealTime()->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto* h = bench::load_module("dummy", {"numdummies=1"});
  if (!h) return 1;
  dummy_dev = host::find_netdev("dummy0");
  empty_dev = alloc_netdev_mqs(0, "empty%d", NAME_ASSIGN_NUMBERED, empty_setup, 1, 1);
  if (!dummy_dev || !empty_dev) return std::fprintf(stderr, "no devices\n"), 1;

  bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.ratio("dummy_xmit / empty transmit, call, 1 processor", "BM_dummy_call/threads:1",
                 "BM_empty_call/threads:1");
  reporter.ratio("dummy_xmit / empty transmit, call, 4 processors", "BM_dummy_call/threads:4",
                 "BM_empty_call/threads:4");
  reporter.ratio("dummy_xmit / empty transmit, host path, 1 processor", "BM_dummy_path", "BM_empty_path");
  free_netdev(empty_dev);
  h->unload_all();
  return 0;
}
