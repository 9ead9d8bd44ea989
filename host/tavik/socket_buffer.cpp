// Socket buffers and the receive hand-off. Buffers come from the C heap with
// headroom before the data and the shared information block after it; the
// frames drivers hand up are kept for tests to read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavik/host_export.h"
#include "tavik/kernel_log.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev.h"
#include "tavik/socket_buffer.h"

namespace tavik::host {
namespace {
constexpr unsigned headroom = 32;
std::deque<received_frame> frames;
skb_accounting accounting;
unsigned skb_failures = 0;

// Transmit may run on several simulated processors at once.
void count(unsigned& counter) { __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED); }

void release(socket_buffer* skb) {
  std::free(skb->head);
  delete skb;
}
}  // namespace

std::deque<received_frame>& received_frames() { return frames; }
skb_accounting& skb_stats() { return accounting; }
void fail_skb_allocs(unsigned count) { skb_failures = count; }

void reset_netdev_host() {
  frames.clear();
  accounting = {};
  skb_failures = 0;
  fail_netdev_allocs(0);
}

}  // namespace tavik::host

using namespace tavik::host;

extern "C" socket_buffer* __netdev_alloc_skb(netdev_record* dev, unsigned int length, alloc_flags gfp_mask) {
  (void)gfp_mask;
  if (skb_failures) {
    --skb_failures;
    return nullptr;
  }
  unsigned end = (headroom + length + 7u) & ~7u;
  auto* head = static_cast<unsigned char*>(std::calloc(1, end + sizeof(buffer_shared_info)));
  if (!head) return nullptr;
  auto* skb = new socket_buffer{};
  skb->dev = dev;
  skb->head = head;
  skb->data = head + headroom;
  skb->tail = headroom;
  skb->end = end;
  count(accounting.allocated);
  return skb;
}

// Growing past the end is a driver bug that would corrupt memory: stop.
extern "C" void* skb_put(socket_buffer* skb, unsigned int len) {
  unsigned char* old_tail = buffer_tail(skb);
  if (skb->tail + len > skb->end) {
    char text[128];
    std::snprintf(text, sizeof text, "BUG: skb_put of %u bytes past the end of buffer %p (%u free)", len,
                  static_cast<void*>(skb), skb->end - skb->tail);
    log_append(0, text);
    std::fprintf(stderr, "%s\n%s", text, kernel_log_text().c_str());
    std::abort();
  }
  skb->tail += len;
  skb->len += len;
  return old_tail;
}

extern "C" void* skb_pull(socket_buffer* skb, unsigned int len) {
  if (len > skb->len) return nullptr;
  skb->len -= len;
  skb->data += len;
  return skb->data;
}

extern "C" void dev_kfree_skb_any_reason(socket_buffer* skb, int reason) {
  if (!skb) return;
  count(reason == FREE_REASON_CONSUMED ? accounting.consumed : accounting.dropped);
  release(skb);
}

extern "C" void consume_skb(socket_buffer* skb) { dev_kfree_skb_any_reason(skb, FREE_REASON_CONSUMED); }

// The host classifies no frames for precise time stamping.
extern "C" bool skb_defer_rx_timestamp(socket_buffer* skb) {
  (void)skb;
  return false;
}
extern "C" void skb_clone_tx_timestamp(socket_buffer* skb) {
  (void)skb;
  count(accounting.clone_tx_timestamp);
}
extern "C" void skb_tstamp_tx(socket_buffer* skb, buffer_hw_timestamps* hwtstamps) {
  (void)skb;
  (void)hwtstamps;
  count(accounting.tstamp_tx);
}

extern "C" int netif_rx(socket_buffer* skb) {
  const unsigned char* mac = skb->head + skb->mac_header;
  frames.push_back({skb->dev, std::vector<uint8_t>(mac, static_cast<const unsigned char*>(buffer_tail(skb))), skb->protocol, skb->pkt_type});
  consume_skb(skb);
  return 0;
}

TAVIK_EXPORT(__netdev_alloc_skb);
TAVIK_EXPORT(skb_put);
TAVIK_EXPORT(skb_pull);
TAVIK_EXPORT(dev_kfree_skb_any_reason);
TAVIK_EXPORT(consume_skb);
TAVIK_EXPORT(skb_defer_rx_timestamp);
TAVIK_EXPORT(skb_clone_tx_timestamp);
TAVIK_EXPORT(skb_tstamp_tx);
TAVIK_EXPORT(netif_rx);
