// Layouts of the ACPI tables the decompressor reads (ACPI specification).
#pragma once
#include "boot/types.h"

namespace boot {

// RSDP
constexpr u64 RSDP_REVISION = 15;
constexpr u64 RSDP_RSDT_ADDRESS = 16;
constexpr u64 RSDP_XSDT_ADDRESS = 24;
constexpr unsigned RSDP_V1_LENGTH = 20;
constexpr unsigned RSDP_V2_LENGTH = 36;

// Every table's header
constexpr u64 ACPI_TABLE_LENGTH = 4;
constexpr u64 ACPI_HEADER_SIZE = 36;

// SRAT
constexpr u64 SRAT_FIRST_SUBTABLE = 48;
constexpr u8 SRAT_TYPE_MEMORY_AFFINITY = 1;
constexpr u64 SRAT_MEM_BASE = 8;
constexpr u64 SRAT_MEM_LENGTH = 16;
constexpr u64 SRAT_MEM_FLAGS = 28;
constexpr u64 SRAT_MEM_AFFINITY_SIZE = 40;
constexpr u32 SRAT_MEM_HOT_PLUGGABLE = 1 << 1;

}  // namespace boot
