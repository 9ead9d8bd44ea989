// A small EFI handover loader of our own for the system tests, standing for a
// boot loader with its own view of Secure Boot. Started by OVMF's -kernel,
// it takes the boot image from the RAM disk OVMF publishes through LoadFile2,
// fills a boot-parameter block with the image's header, its own load options
// as the command line and a secure_boot value of 1 (which the stub never
// works out on OVMF without Secure Boot), and enters the image through the
// 64-bit handover entry. Any failure returns its status to the firmware.
#include "boot/boot_params.h"
#include "boot/efi.h"

using namespace boot;

namespace {

struct load_file2_protocol {
  efi_status(EFI_ABI *LoadFile)(load_file2_protocol *self, const void *path, u8 boot_policy, u64 *size,
                                void *buffer);
};

// The vendor-media node of the RAM disk OVMF publishes, and the end node.
constexpr u8 initrd_path[24] = {
    0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00,
};
constexpr u8 loader_secure_boot = 1;
constexpr u64 below_4g = 0xffffffff;

// Zeroed pages for bytes below the limit, or null.
u8 *pages(efi_boot_services *bs, u64 bytes, u64 limit) {
  efi_physical_address address = limit;
  if (efi_error(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, (bytes + 4095) / 4096, &address)))
    return nullptr;
  volatile u8 *p = reinterpret_cast<u8 *>(address);
  for (u64 i = 0; i < bytes; i++) p[i] = 0;
  return reinterpret_cast<u8 *>(address);
}

void copy(u8 *to, const u8 *from, u64 n) {
  volatile u8 *t = to;
  for (u64 i = 0; i < n; i++) t[i] = from[i];
}

}  // namespace

extern "C" EFI_ABI efi_status efi_entry(efi_handle image, efi_system_table *st) {
  efi_boot_services *bs = st->BootServices;

  auto *path = reinterpret_cast<efi_device_path_protocol *>(const_cast<u8 *>(initrd_path));
  efi_handle handle = nullptr;
  load_file2_protocol *lf2 = nullptr;
  efi_status status = bs->LocateDevicePath(&load_file2_protocol_guid, &path, &handle);
  if (!efi_error(status)) status = bs->HandleProtocol(handle, &load_file2_protocol_guid, reinterpret_cast<void **>(&lf2));
  if (efi_error(status)) return status;
  u64 size = 0;
  if (lf2->LoadFile(lf2, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size < 0x1000) return EFI_LOAD_ERROR;
  u8 *file = pages(bs, size, ~0ull);
  if (!file || efi_error(lf2->LoadFile(lf2, path, 0, &size, file))) return EFI_LOAD_ERROR;
  const auto *header = reinterpret_cast<const setup_header *>(file + 0x1f1);
  if (header->header != 0x53726448 || header->version < 0x20b || !header->handover_offset) return EFI_UNSUPPORTED;

  // The block: the image's header as the boot protocol has loaders copy it
  // (up to the end its jump at 0x200 gives), then the loader's own fields.
  auto *bp = reinterpret_cast<boot_params *>(pages(bs, sizeof(boot_params), below_4g));
  if (!bp) return EFI_OUT_OF_RESOURCES;
  copy(reinterpret_cast<u8 *>(bp) + 0x1f1, file + 0x1f1, 0x202 + file[0x201] - 0x1f1);
  bp->hdr.type_of_loader = 0xff;
  bp->secure_boot = loader_secure_boot;

  // The command line: this loader's own load options, as ASCII.
  efi_loaded_image_protocol *loaded = nullptr;
  status = bs->HandleProtocol(image, &loaded_image_protocol_guid, reinterpret_cast<void **>(&loaded));
  if (efi_error(status)) return status;
  char *cmdline = reinterpret_cast<char *>(pages(bs, 2048, below_4g));
  if (!cmdline) return EFI_OUT_OF_RESOURCES;
  const auto *units = static_cast<const efi_char16 *>(loaded->LoadOptions);
  for (u32 i = 0; units && i < loaded->LoadOptionsSize / 2 && i < 2047 && units[i]; i++)
    cmdline[i] = units[i] < 0x80 ? (char)units[i] : '?';
  bp->hdr.cmd_line_ptr = (u32)(u64)cmdline;

  // The protected-mode code, aligned as the image asks, with room for all
  // it needs while it runs.
  u64 code = ((header->setup_sects ? header->setup_sects : 4) + 1) * 512ull;
  u64 code_size = size - code, room = header->init_size > code_size ? header->init_size : code_size;
  u64 align = header->kernel_alignment ? header->kernel_alignment : 0x200000;
  u8 *raw = pages(bs, room + align, below_4g);
  if (!raw) return EFI_OUT_OF_RESOURCES;
  u8 *pm = reinterpret_cast<u8 *>(((u64)raw + align - 1) & ~(align - 1));
  copy(pm, file + code, code_size);
  bp->hdr.code32_start = (u32)(u64)pm;

  using handover_entry = void (*)(efi_handle, efi_system_table *, boot_params *);
  reinterpret_cast<handover_entry>(pm + header->handover_offset + 0x200)(image, st, bp);
  return EFI_LOAD_ERROR;
}
