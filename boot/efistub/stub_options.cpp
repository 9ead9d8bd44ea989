/*
 * Turns the kernel command line into flags for the stub's later steps. parse_stub_options splits a
 * pool copy, because splitting writes terminators into the text, and hands efi= lists to
 * parse_efi_words and efifb video settings to the graphics parser. Parameters are taken left to
 * right, so a later setting can override an earlier one.
 */
#include "efistub/stub_options.h"

#include "efistub/firmware.h"
#include "efistub/graphics.h"
#include "efistub/load_options.h"
#include "efistub/message.h"
#include "lib/cmdline.h"
#include "lib/lib.h"

namespace boot {

u8 stub_nokaslr;
u8 stub_noinitrd;
u8 stub_no5lvl;
s32 stub_mem_encrypt;
u8 stub_nochunk;
u8 stub_nosoftreserve;
u8 stub_disable_early_pci_dma;

bool soft_reserve_enabled() { return !stub_nosoftreserve; }

namespace {

constexpr s32 log_level_quiet = 4;
constexpr s32 log_level_debug = 10;

void parse_efi_words(const char *words) {
  // Assigned rather than only raised: each efi= parameter decides these two afresh, so after
  // efi=nochunk efi=debug stub_nochunk is 0.
  stub_nochunk = word_in_comma_list(words, "nochunk");
  stub_nosoftreserve = word_in_comma_list(words, "nosoftreserve");
  if (word_in_comma_list(words, "disable_early_pci_dma")) stub_disable_early_pci_dma = 1;
  // Tested second, so it wins when one list holds both words.
  if (word_in_comma_list(words, "no_disable_early_pci_dma")) stub_disable_early_pci_dma = 0;
  if (word_in_comma_list(words, "debug")) stub_log_level = log_level_debug;
}

}  // namespace

efi_status parse_stub_options(const char *cmdline) {
  if (!cmdline) return EFI_SUCCESS;
  // A loader's command line may be longer than the stub's own limit; only
  // that much of it is parsed.
  size_t length = strnlen(cmdline, stub_cmdline_max);
  char *copy = nullptr;
  efi_status status = firmware::allocate_pool(EfiLoaderData, length + 1, (void **)&copy);
  if (efi_error(status)) return status;
  memcpy(copy, cmdline, length);
  copy[length] = 0;

  for (char *rest = skip_whitespace(copy); *rest;) {
    char *name, *value;
    rest = split_next_param(rest, &name, &value);
    // Nothing after a bare -- is parsed.
    if (!value && !strcmp(name, "--")) break;
    if (!strcmp(name, "nokaslr")) {
      stub_nokaslr = 1;
    } else if (!strcmp(name, "quiet")) {
      stub_log_level = log_level_quiet;
    } else if (!strcmp(name, "noinitrd")) {
      stub_noinitrd = 1;
    } else if (!strcmp(name, "no5lvl")) {
      stub_no5lvl = 1;
    } else if (!value) {
      // The branches below read value, which is null for a parameter without '='.
      continue;
    } else if (!strcmp(name, "mem_encrypt")) {
      // Any other value leaves the earlier setting.
      if (word_in_comma_list(value, "on")) stub_mem_encrypt = 1;
      else if (word_in_comma_list(value, "off")) stub_mem_encrypt = -1;
    } else if (!strcmp(name, "efi")) {
      parse_efi_words(value);
    } else if (!strcmp(name, "video") && starts_with(value, "efifb:")) {
      parse_efifb_options(value + 6);
    }
  }
  firmware::free_pool(copy);
  return EFI_SUCCESS;
}

}  // namespace boot
