// Tagged events into PCR 9 through the TCG2 protocol, or the
// confidential-computing protocol when there is no TPM.
#include <gtest/gtest.h>

#include <cstring>

#include "efistub/measurement.h"
#include "firmware/measurement.h"
#include "firmware_fixture.h"

namespace boot::test {
namespace {

using host::handed_event;

std::vector<u8> bytes_of(const std::string &hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      i--;
      continue;
    }
    out.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::vector<u8> text_bytes(const char *text, size_t n) { return std::vector<u8>(text, text + n); }

class Measure : public FirmwareTest {
 protected:
  // A fresh firmware with a TPM or a confidential-computing protocol; what
  // that protocol will be handed.
  std::vector<handed_event> &fresh_firmware_with(bool cc) {
    fw.emplace();
    stub_system_table = fw->system_table();
    return cc ? host::add_cc_measurement(*fw).handed : host::add_tcg2(*fw).handed;
  }
};

// The record the firmware receives, byte for byte, for each event and each
// protocol: only the register index differs (PCR 9, or the CC register
// MapPcrToMrIndex gives for it, 3).
TEST_F(Measure, EventRecordBytesForEitherProtocol) {
  const std::u16string options = u"quiet";
  std::vector<u8> data((const u8 *)options.c_str(), (const u8 *)options.c_str() + 12);
  struct {
    bool cc;
    u32 event;
    std::string header;
    std::vector<u8> text;
  } cases[] = {
      {false, MEASURE_LOAD_OPTIONS, "34000000 0e000000 0100 09000000 06000000 ed223b8f 1a000000",
       text_bytes("LOADED_IMAGE::LoadOptions", 26)},
      {false, MEASURE_INITRD, "27000000 0e000000 0100 09000000 06000000 ec223b8f 0d000000",
       text_bytes("Tavik initrd", 13)},
      {true, MEASURE_LOAD_OPTIONS, "34000000 0e000000 0100 03000000 06000000 ed223b8f 1a000000",
       text_bytes("LOADED_IMAGE::LoadOptions", 26)},
      {true, MEASURE_INITRD, "27000000 0e000000 0100 03000000 06000000 ec223b8f 0d000000",
       text_bytes("Tavik initrd", 13)},
  };
  for (const auto &c : cases) {
    std::vector<handed_event> *handed = &fresh_firmware_with(c.cc);
    EXPECT_EQ(measure_tagged_blob((u64)data.data(), data.size(), c.event), EFI_SUCCESS);
    std::vector<u8> want = bytes_of(c.header);
    want.insert(want.end(), c.text.begin(), c.text.end());
    ASSERT_EQ(handed->size(), 1u);
    EXPECT_EQ((*handed)[0].record, want) << "cc " << c.cc << " event " << c.event;
    EXPECT_EQ((*handed)[0].data, data);
    EXPECT_EQ(live(), std::vector<host::allocation>{}) << "the event record is freed";
    EXPECT_EQ(console(), "");
  }
}

// The event lands in the log and the register as the firmware keeps them:
// a TCG 2 event of PCR 9, type 6, whose SHA-256 digest is the data's.
TEST_F(Measure, ExtendsPcr9WithTheDigestOfTheData) {
  auto &tpm = host::add_tcg2(*fw);
  std::vector<u8> data(3 << 20, 0x5a);
  ASSERT_EQ(measure_tagged_blob((u64)data.data(), data.size(), MEASURE_INITRD), EFI_SUCCESS);
  auto d = host::digest(host::TPM_ALG_SHA256, data.data(), data.size());
  std::vector<u8> zero(32, 0), joined = zero;
  joined.insert(joined.end(), d.begin(), d.end());
  EXPECT_EQ(tpm.log.registers[9][host::TPM_ALG_SHA256], host::digest(host::TPM_ALG_SHA256, joined.data(), 64));
  const u8 *last = tpm.log.base + tpm.log.last;
  u32 pcr, type;
  std::memcpy(&pcr, last, 4);
  std::memcpy(&type, last + 4, 4);
  EXPECT_EQ(pcr, 9u);
  EXPECT_EQ(type, 6u);
  EXPECT_EQ(std::vector<u8>(last + 14, last + 46), d);
}

TEST_F(Measure, TheTpmIsPreferredToTheConfidentialComputingProtocol) {
  auto &tpm = host::add_tcg2(*fw);
  auto &cc = host::add_cc_measurement(*fw);
  u8 byte = 1;
  EXPECT_EQ(measure_tagged_blob((u64)&byte, 1, MEASURE_INITRD), EFI_SUCCESS);
  EXPECT_EQ(tpm.handed.size(), 1u);
  EXPECT_EQ(cc.handed.size(), 0u);
  EXPECT_EQ(fw->calls("CcMeasurement.MapPcrToMrIndex"), 0u);
}

TEST_F(Measure, AnIndexWithoutARowIsRefused) {
  auto &tpm = host::add_tcg2(*fw);
  u8 byte = 1;
  EXPECT_EQ(measure_tagged_blob((u64)&byte, 1, 2), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(tpm.handed.empty());
  EXPECT_EQ(fw->calls("AllocatePool"), 0u);
}

TEST_F(Measure, WithoutEitherProtocolNothingIsSaid) {
  u8 byte = 1;
  EXPECT_EQ(measure_tagged_blob((u64)&byte, 1, MEASURE_LOAD_OPTIONS), EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw->calls("AllocatePool"), 0u);
}

// Each failing step warns with the event's index (not its tag) and the
// status, logs nothing and leaves nothing allocated.
TEST_F(Measure, FailuresWarnWithTheEventIndex) {
  struct {
    bool cc;
    const char *service;
    u32 event;
    efi_status status;
    const char *message;
  } cases[] = {
      // (not EFI_INVALID_PARAMETER: the fake's HashLogExtendEvent answers
      // that for the unmapped register 9, which would hide a lost status)
      {true, "CcMeasurement.MapPcrToMrIndex", MEASURE_INITRD, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n"},
      {false, "AllocatePool", MEASURE_LOAD_OPTIONS, EFI_OUT_OF_RESOURCES,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\r\n"},
      {false, "Tcg2.HashLogExtendEvent", MEASURE_INITRD, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n"},
      {true, "CcMeasurement.HashLogExtendEvent", MEASURE_LOAD_OPTIONS, EFI_VOLUME_FULL,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x800000000000000b\r\n"},
  };
  for (const auto &c : cases) {
    std::vector<handed_event> *handed = &fresh_firmware_with(c.cc);
    fw->fail(c.service, 1, c.status);
    u8 byte = 1;
    EXPECT_EQ(measure_tagged_blob((u64)&byte, 1, c.event), c.status) << c.service;
    EXPECT_EQ(console(), c.message);
    EXPECT_TRUE(handed->empty());
    EXPECT_EQ(live(), std::vector<host::allocation>{});
  }
}

}  // namespace
}  // namespace boot::test
