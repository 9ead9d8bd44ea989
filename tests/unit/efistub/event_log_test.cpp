// The event-log table: the firmware's measurement log copied for the
// kernel, its size established by walking the events.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/little_endian.h"
#include "efistub/event_log.h"
#include "efistub/event_log_walk.h"
#include "firmware/measurement.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::TPM_ALG_SHA1;
using host::TPM_ALG_SHA256;
using host::TPM_ALG_SHA384;

void put32(std::vector<u8> &v, u32 x) {
  for (int i = 0; i < 4; i++) v.push_back((u8)(x >> (8 * i)));
}

// A TCG 2 event with digests of the given algorithms and sizes.
std::vector<u8> event2(u32 pcr, u32 type, const std::vector<std::pair<u16, u16>> &digests, u32 data_bytes) {
  std::vector<u8> e;
  put32(e, pcr);
  put32(e, type);
  put32(e, (u32)digests.size());
  for (auto [alg, size] : digests) {
    e.push_back((u8)alg);
    e.push_back((u8)(alg >> 8));
    e.insert(e.end(), size, 0x5d);
  }
  put32(e, data_bytes);
  e.insert(e.end(), data_bytes, 0x7e);
  return e;
}

std::vector<u8> concat(const std::vector<std::vector<u8>> &parts) {
  std::vector<u8> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A final-events table: version 1, the count, the events.
std::vector<u8> final_table(u64 count, const std::vector<std::vector<u8>> &events) {
  std::vector<u8> t(16, 0);
  store_le<u64>(t.data(), 1);
  store_le<u64>(t.data() + 8, count);
  auto e = concat(events);
  t.insert(t.end(), e.begin(), e.end());
  return t;
}

class EventLogTable : public FirmwareTest {
 protected:
  struct table_view {
    u32 log_size, final_size;
    u8 format;
    std::vector<u8> log;
  };
  std::optional<table_view> table() {
    auto *t = static_cast<const u8 *>(fw->config_table(event_log_table_guid));
    if (!t) return std::nullopt;
    table_view v{load_le<u32>(t), load_le<u32>(t + 4), t[8], {}};
    v.log.assign(t + 9, t + 9 + v.log_size);
    EXPECT_EQ(std::vector<u8>(t + 9 + v.log_size, t + 12 + v.log_size), std::vector<u8>(3, 0))
        << "the three bytes after the log are zero";
    EXPECT_EQ(live().back().bytes, v.log_size + 12u);
    EXPECT_EQ(live().back().memory_type, (u32)EfiACPIReclaimMemory);
    return v;
  }
};

TEST_F(EventLogTable, NoMeasurementProtocolNoTable) {
  install_event_log_table();
  EXPECT_FALSE(table());
  EXPECT_EQ(console(), "");
}

// The firmware's log, as it keeps it after its own measurements, copied to
// the end of its last event.
TEST_F(EventLogTable, ATpmLogIsCopiedWhole) {
  for (std::vector<u16> banks : {std::vector<u16>{TPM_ALG_SHA256}, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384}}) {
    fw.emplace();
    stub_system_table = fw->system_table();
    auto &tpm = host::add_tcg2(*fw, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, banks);
    u8 data[5] = {1, 2, 3, 4, 5};
    tpm.log.measure(0, 8, data, 5, data, 5);
    tpm.log.measure(7, 0x80000001, data, 5, data, 0);
    install_event_log_table();
    auto t = table();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->format, 2);
    EXPECT_EQ(t->final_size, 0u);
    EXPECT_EQ(t->log, std::vector<u8>(tpm.log.base, tpm.log.base + tpm.log.used));
  }
}

TEST_F(EventLogTable, ATcg12LogWhenTheTpmOffersNoOther) {
  auto &tpm = host::add_tcg2(*fw, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  u8 data[3] = {9, 9, 9};
  tpm.log.measure(4, 5, data, 3, data, 3);
  tpm.log.measure(5, 6, data, 3, data, 2);
  install_event_log_table();
  auto t = table();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->format, 1);
  EXPECT_EQ(t->final_size, 0u);
  EXPECT_EQ(t->log, std::vector<u8>(tpm.log.base, tpm.log.base + tpm.log.used));
  EXPECT_EQ(fw->calls("Tcg2.GetEventLog"), 2u);
}

TEST_F(EventLogTable, AConfidentialGuestLogIsAlwaysTcg2) {
  auto &cc = host::add_cc_measurement(*fw);
  u8 data[3] = {1, 2, 3};
  cc.log.measure(3, 6, data, 3, data, 3);
  cc.log.set_final_table(final_table(1, {cc.log.event_bytes(3, 6, data, 3, data, 3)}));
  install_event_log_table();
  auto t = table();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->format, 2);
  EXPECT_EQ(t->log, std::vector<u8>(cc.log.base, cc.log.base + cc.log.used));
  EXPECT_EQ(t->final_size, cc.log.event_bytes(3, 6, data, 3, data, 3).size());
}

// The sizing of the log and of the final-events table, malformed logs
// included: log bytes, then the final table, then what the table says.
TEST_F(EventLogTable, SizingTable) {
  auto header = [](std::vector<std::pair<u16, u16>> algs, int claimed_count = -1, int data_bytes = -1) {
    std::vector<u8> d;
    const char sig[16] = "Spec ID Event03";
    d.insert(d.end(), sig, sig + 16);
    put32(d, 0);
    d.insert(d.end(), {0, 2, 0, 2});
    put32(d, claimed_count < 0 ? (u32)algs.size() : (u32)claimed_count);
    for (auto [a, s] : algs) d.insert(d.end(), {(u8)a, (u8)(a >> 8), (u8)s, (u8)(s >> 8)});
    d.push_back(0);
    std::vector<u8> e;
    put32(e, 0);
    put32(e, 3);
    e.insert(e.end(), 20, 0);
    put32(e, data_bytes < 0 ? (u32)d.size() : (u32)data_bytes);
    e.insert(e.end(), d.begin(), d.end());
    return e;
  };
  auto sha256 = header({{TPM_ALG_SHA256, 32}});
  auto e1 = event2(0, 8, {{TPM_ALG_SHA256, 32}}, 10);
  auto e2 = event2(9, 6, {{TPM_ALG_SHA256, 32}}, 30);
  auto bad_alg = event2(9, 6, {{TPM_ALG_SHA384, 48}}, 30);
  auto empty = event2(0, 0, {{TPM_ALG_SHA256, 32}}, 0);
  auto no_sig = sha256;
  no_sig[40] = 'X';
  // The first event's other marks: PCR 0 and an all-zero digest.
  auto header_pcr1 = sha256, header_digest = sha256;
  header_pcr1[0] = 1;
  header_digest[8 + 19] = 1;
  // A header event whose algorithm list ends exactly at its data's end
  // (no vendor-information byte after it): the list lies inside.
  auto exact = sha256;
  exact.pop_back();
  store_le<u32>(exact.data() + 28, 28 + 4);
  // An algorithm named twice: the first entry's digest size counts.
  auto twice = header({{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA256, 48}});
  auto twice_event = event2(9, 6, {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA256, 32}}, 10);
  // One digest where the first event names two algorithms; its event
  // size, 4, is SHA-1's identifier, so a walk that took two digests would
  // find one there.
  auto two_algs = header({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}});
  auto one_digest = event2(9, 6, {{TPM_ALG_SHA256, 32}}, 4);
  // An event size that takes the length past 32 bits.
  auto huge = event2(9, 6, {{TPM_ALG_SHA256, 32}}, 0);
  store_le<u32>(huge.data() + huge.size() - 4, 0xffffffff);
  auto header17 = header(std::vector<std::pair<u16, u16>>(17, {TPM_ALG_SHA256, 32}));
  auto e17 = event2(9, 6, std::vector<std::pair<u16, u16>>(17, {TPM_ALG_SHA256, 32}), 10);
  // A final-events table's version is not looked at.
  auto version0 = final_table(2, {e2, e1});
  store_le<u64>(version0.data(), 0);
  const std::vector<u8> pad(64, 0);  // bytes behind the last event
  auto big = event2(9, 6, {{TPM_ALG_SHA256, 32}}, 70000);  // a size past 16 bits
  struct {
    const char *what;
    std::vector<u8> log;
    u64 last;  // offset of the last event, ~0 for a last-entry address of 0
    std::vector<u8> final_events;
    u32 log_size, final_size;
  } cases[] = {
      {"header event and two events", concat({sha256, e1, e2}), sha256.size() + e1.size(), {},
       (u32)(sha256.size() + e1.size() + e2.size()), 0},
      {"a last-entry address of 0", concat({sha256, e1}), ~0ull, {}, 0, 0},
      {"no header signature: the last event is left out", concat({no_sig, e1, e2}), no_sig.size() + e1.size(), {},
       (u32)(no_sig.size() + e1.size()), 0},
      {"an algorithm the log's header event does not name", concat({sha256, e1, bad_alg}), sha256.size() + e1.size(), {},
       (u32)(sha256.size() + e1.size()), 0},
      {"an event of type 0 and no data has no length", concat({sha256, e1, empty}), sha256.size() + e1.size(), {},
       (u32)(sha256.size() + e1.size()), 0},
      {"a header algorithm count beyond the event's own data", concat({header({{TPM_ALG_SHA256, 32}}, 50), e1}),
       sha256.size(), {}, (u32)sha256.size(), 0},
      {"seventeen algorithms, more than the TCG registry has twice over", concat({header17, e17}), header17.size(), {},
       (u32)header17.size(), 0},
      {"a header event in PCR 1", concat({header_pcr1, e1, e2}), header_pcr1.size() + e1.size(), {},
       (u32)(header_pcr1.size() + e1.size()), 0},
      {"a header event with a digest", concat({header_digest, e1, e2}), header_digest.size() + e1.size(), {},
       (u32)(header_digest.size() + e1.size()), 0},
      {"an algorithm list that ends where the first event does", concat({exact, e1, e2}), exact.size() + e1.size(),
       {}, (u32)(exact.size() + e1.size() + e2.size()), 0},
      {"an algorithm named twice: its first digest size", concat({twice, twice_event, pad}), twice.size(), {},
       (u32)(twice.size() + twice_event.size()), 0},
      {"one digest where the first event names two algorithms", concat({two_algs, one_digest, pad}), two_algs.size(), {},
       (u32)two_algs.size(), 0},
      {"an event whose length passes 32 bits", concat({sha256, e1, huge}), sha256.size() + e1.size(), {},
       (u32)(sha256.size() + e1.size()), 0},
      {"a final event of more than 64 KiB", concat({sha256, e1}), sha256.size(), final_table(1, {big}),
       (u32)(sha256.size() + e1.size()), (u32)big.size()},
      {"a final-events table of version 0", concat({sha256, e1}), sha256.size(), version0,
       (u32)(sha256.size() + e1.size()), (u32)(e2.size() + e1.size())},
      {"a header event whose size cannot hold its one algorithm",
       concat({header({{TPM_ALG_SHA256, 32}}, -1, 31), e1}), sha256.size(), {}, (u32)sha256.size(), 0},
      {"a digest count other than the header event's", concat({header({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}}), e1}),
       header({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}}).size(), {},
       (u32)header({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}}).size(), 0},
      {"three final events, the second of an unknown algorithm", concat({sha256, e1}), sha256.size(),
       final_table(3, {e2, bad_alg, e1}), (u32)(sha256.size() + e1.size()), (u32)e2.size()},
      {"two final events", concat({sha256, e1}), sha256.size(), final_table(2, {e2, e1}),
       (u32)(sha256.size() + e1.size()), (u32)(e2.size() + e1.size())},
      {"a final count with bit 31 set", concat({sha256, e1}), sha256.size(), final_table(0x80000001, {e2}),
       (u32)(sha256.size() + e1.size()), 0},
      {"a final count of 2^32 + 1: its low half counts", concat({sha256, e1}), sha256.size(),
       final_table(0x100000001, {e2, e1}), (u32)(sha256.size() + e1.size()), (u32)e2.size()},
  };
  for (const auto &c : cases) {
    fw.emplace();
    stub_system_table = fw->system_table();
    auto &tpm = host::add_tcg2(*fw);
    tpm.log.set_bytes(c.log, c.last);
    tpm.log.set_final_table(c.final_events.empty() ? final_table(0, {}) : c.final_events);
    install_event_log_table();
    auto t = table();
    ASSERT_TRUE(t) << c.what;
    EXPECT_EQ(t->log_size, c.log_size) << c.what;
    EXPECT_EQ(t->final_size, c.final_size) << c.what;
    EXPECT_EQ(t->format, 2) << c.what;
    EXPECT_EQ(t->log, std::vector<u8>(c.log.begin(), c.log.begin() + c.log_size)) << c.what;
  }
}

// No table describes a log whose last entry lies before it, or one whose
// size with the table's 12 bytes of header would not fit 32 bits (a TCG 1.2
// last event of 32 bytes plus its event size here).
TEST_F(EventLogTable, ImpossibleLogsGiveNoTable) {
  auto &tpm = host::add_tcg2(*fw, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  u64 location = (u64)tpm.log.base;
  EXPECT_EQ(event_log_bytes(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, location + 64, location - 64), no_event_log);
  struct {
    u32 event_size;
    u64 bytes;
  } cases[] = {{0xffffffff - 32 - 12, 0xffffffff - 12}, {0xffffffff - 32 - 11, no_event_log}, {0xffffffff, no_event_log}};
  // The last entry 4 GiB - 12 bytes past the log's start: no room for the
  // table's header, whatever the last event's length.
  // (A TCG 1.2 length reads only the last event, so the log's start need
  // not be memory: the event is the test's own, far enough up.)
  {
    std::vector<u8> last(32, 0);
    u64 at = (u64)last.data();
    ASSERT_GT(at, 0xfffffff4u);
    EXPECT_EQ(event_log_bytes(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, at - 0xfffffff4, at), no_event_log);
    EXPECT_EQ(event_log_bytes(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, at - (0xfffffff3 - 32), at), 0xfffffff3u);
  }
  for (auto c : cases) {
    std::vector<u8> log(32, 0);
    store_le<u32>(log.data() + 28, c.event_size);
    tpm.log.set_bytes(log, 0);
    EXPECT_EQ(event_log_bytes(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, location, location), c.bytes) << c.event_size;
  }
  install_event_log_table();
  EXPECT_FALSE(table());
  EXPECT_EQ(console(), "");
}

// A format-2 answer that succeeds without a log location is asked again
// for format 1.
TEST_F(EventLogTable, ATcg2AnswerWithoutALogFallsBackToTcg12) {
  auto &tpm = host::add_tcg2(*fw, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  u8 data[3] = {9, 9, 9};
  tpm.log.measure(4, 5, data, 3, data, 3);
  fw->fail("Tcg2.GetEventLog", 1, EFI_SUCCESS);
  install_event_log_table();
  auto t = table();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->format, 1);
  EXPECT_EQ(t->log, std::vector<u8>(tpm.log.base, tpm.log.base + tpm.log.used));
  EXPECT_EQ(fw->calls("Tcg2.GetEventLog"), 2u);
}

TEST_F(EventLogTable, GetEventLogFailingOrEmptyGivesNoTable) {
  for (int variant = 0; variant < 2; variant++) {
    fw.emplace();
    stub_system_table = fw->system_table();
    host::add_tcg2(*fw);
    if (variant == 0)
      fw->fail_always("Tcg2.GetEventLog", EFI_DEVICE_ERROR);
    else
      fw->fail_always("Tcg2.GetEventLog", EFI_SUCCESS);  // success with no log location
    install_event_log_table();
    EXPECT_FALSE(table());
    EXPECT_EQ(console(), "");
    EXPECT_EQ(live(), std::vector<host::allocation>{});
  }
}

TEST_F(EventLogTable, AllocationAndInstallationFailures) {
  host::add_tcg2(*fw);
  fw->fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  install_event_log_table();
  EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
  fw->clear_console();
  fw->fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  install_event_log_table();
  EXPECT_EQ(console(), "");
  EXPECT_FALSE(table());
  EXPECT_EQ(live(), std::vector<host::allocation>{});
}

}  // namespace
}  // namespace boot::test
