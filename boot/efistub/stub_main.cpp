// The stub's main routine. Almost every step is another file's; this one
// fixes their order, what passes between them and what each failure does.
// Until boot services are left, a failure releases what this run allocated
// (save pages the firmware made read-only for it) and returns to the
// firmware, which may go on to another boot option; after that, the
// firmware can no longer be asked for anything, so a failure stops the
// machine with a word on the serial console.
#include "efistub/stub_main.h"

#include "boot/globals.h"
#include "boot/layout.h"
#include "boot/processor.h"
#include "ccguest/sev_setup.h"
#include "decompressor/unpack.h"
#include "efistub/apple.h"
#include "efistub/event_log.h"
#include "efistub/exit_boot.h"
#include "efistub/firmware.h"
#include "efistub/graphics.h"
#include "efistub/initrd.h"
#include "efistub/load_options.h"
#include "efistub/memory_map.h"
#include "efistub/message.h"
#include "efistub/paging_depth.h"
#include "efistub/pci_roms.h"
#include "efistub/placement.h"
#include "efistub/random_seed.h"
#include "efistub/secure_boot.h"
#include "efistub/stub_config_table.h"
#include "efistub/stub_options.h"
#include "efistub/stub_state.h"
#include "efistub/text_protection.h"
#include "lib/cmdline.h"
#include "lib/console.h"
#include "lib/lib.h"

namespace boot {

const void *stub_loaded_image;
efi_dxe_services *stub_dxe_services;
efi_memory_attribute_protocol *stub_memory_attribute;

namespace {

constexpr u64 BLOCK_BYTES = 4096;
constexpr u64 KERNEL_ALIGNMENT = 0x200000;
constexpr u64 ALL_ADDRESSES = ~0ull;
constexpr u64 BELOW_4G = 0xffffffff;
constexpr u16 PE_VIDEO_MODE = 0xffff;   // "normal": no mode change asked
constexpr u8 PE_LOADER_TYPE = 0x21;     // this stub, in the boot protocol's numbering
constexpr u32 PE_INITRD_LIMIT = 0x7fffffff;

// What one run has taken from the firmware itself, given back when the boot
// fails while the firmware can still take it.
struct stub_run {
  efi_handle handle;
  boot_params *block;
  bool own_block;  // the PE roads: the block page and the command line are ours
  u64 cmdline;
  u64 kernel_buffer, kernel_size;
  // Pages the memory-attribute protocol made read-only are not handed back
  // as they are: they would fault the firmware's next use of them. So a
  // failure leaves the kernel buffer once its text was protected, and the
  // trampoline, protected as it is made; only the RAM disk's second try
  // (load_ramdisk_first) makes the buffer writable again and gives it back.
  bool kernel_protected;
  // The RAM disk's pages while the kernel is placed beside them, before
  // they are handed over.
  initrd_pages ramdisk;

  void release() {
    if (kernel_buffer && !kernel_protected) free_pages_range(kernel_size, kernel_buffer);
    free_pages_range(ramdisk.size, ramdisk.base);
    if (!stub_memory_attribute) paging_trampoline_release();
    if (!own_block) return;
    release_records();
    if (cmdline) firmware::free_pool(reinterpret_cast<void *>(cmdline));
    free_pages_range(BLOCK_BYTES, reinterpret_cast<u64>(block));
  }

  // Every setup_data record in a block of our own is a pool allocation of
  // ours (option ROMs, Apple device properties); each record's next link is
  // read before the record goes back.
  void release_records() {
    u64 record = block->hdr.setup_data;
    block->hdr.setup_data = 0;
    while (record) {
      u64 next = reinterpret_cast<const setup_data *>(record)->next;
      firmware::free_pool(reinterpret_cast<void *>(record));
      record = next;
    }
  }

  [[noreturn]] void fail(efi_status status) {
    stub_message(STUB_LEVEL_ERROR "ERROR: efi_stub_entry() failed!\n");
    release();
    stub_exit(handle, status);
  }

  [[noreturn]] void fail(const char *message, efi_status status) {
    stub_message(message);
    fail(status);
  }
};

// After ExitBootServices the firmware's console and Exit are gone: the one
// console left is the serial port the command line names.
[[noreturn]] void halt_without_firmware(const char *message) {
  serial_console_setup();
  boot_fatal(message);
}

// The PE roads: a zeroed page of our own with the four header values that
// loaders otherwise copy from the image, and the command line from the load
// options.
boot_params *make_block(stub_run &run) {
  efi_status status = firmware::handle_protocol(run.handle, loaded_image_protocol_guid,
                                                const_cast<void **>(&stub_loaded_image));
  if (efi_error(status)) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    stub_exit(run.handle, status);
  }
  u64 page;
  status = alloc_pages_below(BLOCK_BYTES, &page, ALL_ADDRESSES);
  if (efi_error(status)) stub_exit(run.handle, status);
  auto *block = reinterpret_cast<boot_params *>(page);
  memset(block, 0, BLOCK_BYTES);
  block->hdr.root_flags = 1;
  block->hdr.vid_mode = PE_VIDEO_MODE;
  block->hdr.type_of_loader = PE_LOADER_TYPE;
  block->hdr.initrd_addr_max = PE_INITRD_LIMIT;

  u64 cmdline = load_options_to_cmdline(stub_loaded_image);
  if (!cmdline) {
    free_pages_range(BLOCK_BYTES, page);
    stub_exit(run.handle, EFI_OUT_OF_RESOURCES);
  }
  block->hdr.cmd_line_ptr = (u32)cmdline;
  block->ext_cmd_line_ptr = (u32)(cmdline >> 32);
  run.own_block = true;
  run.cmdline = cmdline;
  return block;
}

void find_firmware_services() {
  auto *dxe = static_cast<efi_dxe_services *>(stub_config_table_lookup(dxe_services_table_guid));
  if (dxe && dxe->Hdr.Signature != DXE_SERVICES_SIGNATURE) {
    stub_message(STUB_LEVEL_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    dxe = nullptr;
  }
  stub_dxe_services = dxe;
  void *attribute = nullptr;
  if (efi_error(firmware::locate_protocol(memory_attribute_protocol_guid, &attribute))) attribute = nullptr;
  stub_memory_attribute = static_cast<efi_memory_attribute_protocol *>(attribute);
}

// Where the kernel goes: its buffer's size, the random value that picks the
// buffer's slot, the virtual offset it is unpacked for, and, once unpacked,
// its entry's offset in the buffer.
struct kernel_placement {
  u64 size;
  u32 random;
  u64 virtual_offset;
  s64 entry;
};

efi_status change_kernel_text(u64 buffer, efi_status (*change)(u64 start, u64 size)) {
  efi_status status = change(buffer, kernel_text_size);
  if (efi_error(status)) return status;
  return change(buffer + kernel_inittext_offset, kernel_inittext_size);
}

// The kernel buffer at the random value's slot, the kernel unpacked into it
// and its text made executable. Only the allocation's failure comes back;
// the others end the run.
efi_status place_kernel(stub_run &run, kernel_placement &kernel) {
  efi_status status = random_alloc_pages(kernel.size, KERNEL_ALIGNMENT, &run.kernel_buffer, kernel.random,
                                         EfiLoaderCode, kernel_link_base, firmware_is_64bit ? ALL_ADDRESSES : BELOW_4G);
  if (efi_error(status)) {
    run.kernel_buffer = 0;
    return status;
  }
  run.kernel_size = kernel.size;
  kernel.entry = unpack_kernel(run.kernel_buffer, kernel.virtual_offset, decompress_error_report);
  if (kernel.entry == -1) run.fail(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n", EFI_LOAD_ERROR);
  run.kernel_protected = stub_memory_attribute != nullptr;
  status = change_kernel_text(run.kernel_buffer, unprotect_range);
  if (efi_error(status)) run.fail(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n", status);
  return EFI_SUCCESS;
}

// The kernel buffer back to the firmware, made writable first where its
// text was made read-only; when the firmware refuses that, it stays.
bool give_back_kernel(stub_run &run) {
  if (run.kernel_protected && efi_error(change_kernel_text(run.kernel_buffer, reprotect_range))) return false;
  free_pages_range(run.kernel_size, run.kernel_buffer);
  run.kernel_buffer = 0;
  run.kernel_protected = false;
  return true;
}

// The kernel's buffer, placed first, may split the one region that would
// hold the RAM disk. So when the RAM disk finds no room, the buffer goes
// back, the RAM disk is loaded first and the kernel placed again, with the
// same random value, among what is left. Only when the two cannot fit
// together is the RAM disk's lack of room reported.
efi_status load_ramdisk_first(stub_run &run, kernel_placement &kernel, u64 soft_limit, initrd_pages *ramdisk) {
  if (give_back_kernel(run)) {
    efi_status status = initrd_load_pages(stub_loaded_image, soft_limit, ALL_ADDRESSES, ramdisk);
    if (!ramdisk->no_room) {
      if (efi_error(status)) return status;
      run.ramdisk = *ramdisk;
      status = place_kernel(run, kernel);
      // Only a lack of room is the RAM disk's to report; the buffer's other
      // failures are the kernel's, as on its first placement.
      if (efi_error(status) && status != EFI_OUT_OF_RESOURCES)
        run.fail(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n", status);
      run.ramdisk = {};
      if (!efi_error(status)) return EFI_SUCCESS;
      free_pages_range(ramdisk->size, ramdisk->base);
    }
  }
  initrd_report_no_room(*ramdisk);
  return EFI_OUT_OF_RESOURCES;
}

void accept_memory_through_firmware() {
  void *protocol;
  if (efi_error(firmware::locate_protocol(memory_acceptance_protocol_guid, &protocol))) return;
  if (efi_error(firmware::memory_acceptance_invoke(protocol)))
    stub_message(STUB_LEVEL_ERROR "ERROR: Memory acceptance protocol failed\n");
}

}  // namespace

void stub_exit(efi_handle handle, efi_status status) {
  firmware::exit(handle, status);
  cpu::halt_forever();
}

void decompress_error_report(const char *message) {
  stub_message(STUB_LEVEL_WARNING "WARNING: Decompression failed: %s\n", message);
}

void efi_stub_entry(efi_handle handle, efi_system_table *system_table, boot_params *block) {
  stub_system_table = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) stub_exit(handle, EFI_INVALID_PARAMETER);

  stub_run run{handle, block, false, 0, 0, 0, false, {}};
  if (!block) block = run.block = make_block(run);

  u64 unsupported = snp_unsupported_status_bits(read_sev_status());
  if (unsupported) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", unsupported);
    run.release();
    stub_exit(handle, EFI_UNSUPPORTED);
  }

  find_firmware_services();
  efi_status status = efi_setup_5level_paging();
  if (efi_error(status)) run.fail(STUB_LEVEL_ERROR "ERROR: efi_setup_5level_paging() failed!\n", status);

  // The block is the boot's from here: the command line is read through it.
  active_boot_params = block;
  const char *cmdline = reinterpret_cast<const char *>(boot_cmdline_address());
  find_memory_limit_option(cmdline);
  status = parse_stub_options(cmdline);
  if (efi_error(status)) run.fail(STUB_LEVEL_ERROR "ERROR: Failed to parse options\n", status);
  if (stub_mem_encrypt > 0) block->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

  u64 seed;
  kernel_placement kernel{unpack_size(), 0, 0, 0};
  stub_randomize_placement(block, &seed, &kernel.virtual_offset);
  kernel.random = (u32)seed;
  status = place_kernel(run, kernel);
  if (efi_error(status)) run.fail(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n", status);

  initrd_pages ramdisk;
  initrd_table *initrd = nullptr;
  status = initrd_load_pages(stub_loaded_image, block->hdr.initrd_addr_max, ALL_ADDRESSES, &ramdisk);
  if (ramdisk.no_room) status = load_ramdisk_first(run, kernel, block->hdr.initrd_addr_max, &ramdisk);
  if (!efi_error(status) && ramdisk.source != initrd_pages::none) status = initrd_publish(ramdisk, &initrd);
  if (efi_error(status)) run.fail(status);
  if (initrd && initrd->size) {
    block->hdr.ramdisk_image = (u32)initrd->base;
    block->ext_ramdisk_image = (u32)(initrd->base >> 32);
    block->hdr.ramdisk_size = (u32)initrd->size;
    block->ext_ramdisk_size = (u32)(initrd->size >> 32);
  }

  // A loader that entered through a handover entry may know better.
  if (!block->secure_boot) block->secure_boot = secure_boot_state();
  request_memory_overwrite();
  install_random_seed();
  install_event_log_table();
  memset(&block->screen_info, 0, sizeof block->screen_info);
  memset(block->edid_info, 0, sizeof block->edid_info);
  select_graphics_output(&block->screen_info, block->edid_info);
  collect_pci_roms(block);
  if (firmware_vendor_is(firmware::vendor(), u"Apple")) apple_firmware_quirks(block);
  accept_memory_through_firmware();

  void *extension;
  u32 extension_size;
  status = exit_boot(handle, block, &extension, &extension_size);
  if (efi_error(status)) {
    if (firmware::exit_boot_services_called) halt_without_firmware("ERROR: exit_boot() failed!");
    run.fail(STUB_LEVEL_ERROR "ERROR: exit_boot() failed!\n", status);
  }
  // Boot services are gone: nothing from here on calls the firmware.
  if (efi_error(efi_map_to_e820(block, extension, extension_size)))
    halt_without_firmware("ERROR: efi_map_to_e820() failed!");
  cc_guest_setup(block);
  switch_paging_depth();
  stub_enter_kernel(run.kernel_buffer + (u64)kernel.entry, block);
}

#if BOOT_HOST
void stub_enter_kernel(u64 entry, boot_params *block) { throw host::kernel_entered{entry, block}; }
#endif

}  // namespace boot
