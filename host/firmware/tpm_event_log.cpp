// The firmware side of a measurement log, as the TCG PC Client platform
// firmware profile lays it out.
#include "firmware/tpm_event_log.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "boot/little_endian.h"

namespace boot::host {

namespace {

// Room for a final-events table past 64 KiB, whose size needs more than 16
// bits wherever it is written.
constexpr u64 log_capacity = 0x20000;

// Low byte first, whatever the host's byte order: 0x0b becomes 0b 00 00 00.
void put32(std::vector<u8> &out, u32 v) {
  for (int i = 0; i < 4; i++) out.push_back((u8)(v >> (8 * i)));
}
void put16(std::vector<u8> &out, u16 v) {
  out.push_back((u8)v);
  out.push_back((u8)(v >> 8));
}

// An algorithm outside these four throws, so a log given an unsupported bank fails as soon as a
// digest or its size is needed.
const EVP_MD *md_of(u16 algorithm) {
  switch (algorithm) {
    case TPM_ALG_SHA1: return EVP_sha1();
    case TPM_ALG_SHA256: return EVP_sha256();
    case TPM_ALG_SHA384: return EVP_sha384();
    case TPM_ALG_SHA512: return EVP_sha512();
  }
  throw std::invalid_argument("unknown digest algorithm");
}

}  // namespace

u16 digest_size(u16 algorithm) { return (u16)EVP_MD_size(md_of(algorithm)); }

std::vector<u8> digest(u16 algorithm, const u8 *data, u64 size) {
  std::vector<u8> out(digest_size(algorithm));
  unsigned n = 0;
  EVP_Digest(data, size, out.data(), &n, md_of(algorithm), nullptr);
  return out;
}

// The order matters: banks must be final before header_event lists them, and base and capacity
// must be set before append copies into the log. A TCG 1.2 log is reduced to the SHA-1 bank
// whatever the caller passed, starts without a header event, and does not publish its final table
// here.
fake_event_log::fake_event_log(fake_firmware &fw, u32 format_, std::vector<u16> banks_, const efi_guid &guid)
    : format(format_), banks(std::move(banks_)), final_table_guid(guid), fw_(fw) {
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) banks = {TPM_ALG_SHA1};
  capacity = log_capacity;
  base = static_cast<u8 *>(fw.firmware_memory(capacity));
  final_table = static_cast<u8 *>(fw.firmware_memory(capacity));
  store_le<u64>(final_table, 1);
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    append(header_event());
    fw.set_config_table(final_table_guid, final_table);
  }
}

// The header event keeps the TCG 1.2 shape even though it opens a TCG 2 log: index, type, a
// 20-byte zero digest and the data size, 32 bytes in all, then the data. With two banks the data
// takes 16 + 4 + 4 + 4 + 2 * 4 + 1 = 37 bytes, so the event is 69 bytes long.
std::vector<u8> fake_event_log::header_event() const {
  std::vector<u8> data;
  const char signature[16] = "Spec ID Event03";
  // The 15 characters and their terminating zero fill the 16-byte field exactly.
  data.insert(data.end(), signature, signature + 16);
  put32(data, 0);                              // platform class
  data.insert(data.end(), {0, 2, 0, 2});       // version 2.0, errata 0, UINTN of 8 bytes
  put32(data, (u32)banks.size());
  for (u16 b : banks) {
    put16(data, b);
    put16(data, digest_size(b));
  }
  data.push_back(0);  // no vendor information
  std::vector<u8> event;
  put32(event, 0);
  put32(event, EV_NO_ACTION);
  event.insert(event.end(), 20, 0);
  put32(event, (u32)data.size());
  event.insert(event.end(), data.begin(), data.end());
  return event;
}

std::vector<u8> fake_event_log::event_bytes(u32 index, u32 type, const u8 *data, u64 size, const u8 *event_data,
                                            u32 event_size) const {
  std::vector<u8> event;
  put32(event, index);
  put32(event, type);
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
    auto d = digest(TPM_ALG_SHA1, data, size);
    event.insert(event.end(), d.begin(), d.end());
  } else {
    // The digest count comes first, and each digest follows its algorithm number without a length;
    // a reader takes the lengths from the header event. With a SHA-256 bank alone, an event is 4 +
    // 4 + 4 + 2 + 32 + 4 = 50 bytes plus its event data.
    put32(event, (u32)banks.size());
    for (u16 b : banks) {
      put16(event, b);
      auto d = digest(b, data, size);
      event.insert(event.end(), d.begin(), d.end());
    }
  }
  put32(event, event_size);
  event.insert(event.end(), event_data, event_data + event_size);
  return event;
}

void fake_event_log::append(const std::vector<u8> &event) {
  if (used + event.size() > capacity) throw std::runtime_error("the simulated event log is full");
  std::memcpy(base + used, event.data(), event.size());
  // last must take the old value of used, which is where this event starts, before used moves past
  // it.
  last = used;
  used += event.size();
}

void fake_event_log::measure(u32 index, u32 type, const u8 *data, u64 size, const u8 *event_data, u32 event_size) {
  std::vector<u8> event = event_bytes(index, type, data, size, event_data, event_size);
  // Logging comes before extending, so a full log throws while the registers are still unchanged.
  append(event);
  for (u16 b : banks) {
    auto &value = registers[index][b];
    // A register that was not extended before starts as zeros of the bank's digest size. Each
    // extension then stores the hash of the old value followed by the digest of data, so the order
    // of events counts. The event data is logged but does not enter the register.
    if (value.empty()) value.assign(digest_size(b), 0);
    std::vector<u8> joined = value;
    auto d = digest(b, data, size);
    joined.insert(joined.end(), d.begin(), d.end());
    value = digest(b, joined.data(), joined.size());
  }
  // Events logged after the log was handed out also go to the final table.
  if (fetched && format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    if (final_used + event.size() > capacity) throw std::runtime_error("the final-events table is full");
    // The event is in the main log as well by now. Its bytes go in behind the 16-byte header, and
    // the count at offset 8 is raised once they are in place.
    std::memcpy(final_table + final_used, event.data(), event.size());
    final_used += event.size();
    store_le<u64>(final_table + 8, load_le<u64>(final_table + 8) + 1);
  }
}

// Nothing is parsed here: the registers, the banks and the final table stay as they were, and
// last_offset is taken as given. A later measure appends directly behind these bytes.
void fake_event_log::set_bytes(const std::vector<u8> &bytes, u64 last_offset) {
  if (bytes.size() > capacity) throw std::invalid_argument("log too large");
  std::memset(base, 0, capacity);
  std::memcpy(base, bytes.data(), bytes.size());
  used = bytes.size();
  last = last_offset;
}

void fake_event_log::set_final_table(const std::vector<u8> &bytes) {
  if (bytes.empty()) {
    // Only the configuration table entry goes away. The memory and final_used remain, and measure
    // does not install the table again.
    fw_.set_config_table(final_table_guid, nullptr);
    return;
  }
  if (bytes.size() > capacity) throw std::invalid_argument("final table too large");
  std::memcpy(final_table, bytes.data(), bytes.size());
  final_used = bytes.size();
  fw_.set_config_table(final_table_guid, final_table);
}

efi_status fake_event_log::get(u32 wanted, efi_physical_address *location, efi_physical_address *last_entry,
                               u8 *truncated) {
  if (wanted != format) return EFI_INVALID_PARAMETER;
  if (!location || !last_entry || !truncated) return EFI_INVALID_PARAMETER;
  *location = (u64)base;
  *last_entry = last == ~0ull ? 0 : (u64)(base + last);
  *truncated = 0;
  // Only a successful call sets this. From here on measure copies TCG 2 events to the final table
  // too, while the returned addresses keep pointing at the live log.
  fetched = true;
  return EFI_SUCCESS;
}

}  // namespace boot::host
