// The graphics output the kernel gets: the firmware's console output where it
// has a linear frame buffer, switched to the mode `video=efifb:` asked for,
// described in screen_info with the display's EDID beside it.
#include "efistub/graphics.h"

#include "efistub/firmware.h"
#include "efistub/message.h"
#include "lib/lib.h"

namespace boot {

namespace {

// Lists the handles that carry a graphics output, settles on one, turns the parsed request into a
// mode number, switches if that number differs from the current one, and then fills in the
// kernel's screen description and EDID. The request comes from the global graphics_request, so
// parse_efifb_options has to run before select_graphics_output. The mode choosers only return a
// number and fall back to the current mode when a request can't be met, so a bad option leaves the
// display as it was. The mode state is read again after the switch, because the frame buffer's
// base and layout may change with the mode.
constexpr u8 VIDEO_TYPE_EFI = 0x70;
// Bit 0 tells the kernel the firmware described this frame buffer; bit 1
// that ext_lfb_base holds the high half of its base.
constexpr u32 screen_capability_firmware = 1;
constexpr u32 screen_capability_64bit_base = 2;
constexpr u32 edid_bytes = 128;
constexpr u64 list_wait_microseconds = 10'000'000;
// A mode number beyond this is never queried: a firmware that reports a
// MaxMode in the billions would otherwise hold the boot for hours.
constexpr u32 mode_query_limit = 4096;

// Relies on the order of the UEFI enumeration: the two 8-bit colour layouts and PixelBitMask come
// first, while PixelBltOnly, which has no linear frame buffer, and unknown larger values come
// after and are refused.
bool usable(const efi_graphics_output_mode_information *info) { return info->PixelFormat <= PixelBitMask; }

struct output {
  efi_handle handle;
  void *gop;
};

// The first usable output that is also a console output, else the first
// usable output.
output choose_output(const efi_handle *handles, u64 count) {
  output first{};
  for (u64 i = 0; i < count; i++) {
    efi_handle handle = firmware::handle_at(handles, i);
    void *gop = nullptr, *tag;
    firmware::gop_mode_state now;
    if (efi_error(firmware::handle_protocol(handle, graphics_output_protocol_guid, &gop)) || !gop) continue;
    if (!firmware::gop_mode(gop, &now) || !now.info || !usable(now.info)) continue;
    // Only the presence of the console-out tag matters; the pointer it yields is not used. A
    // tagged output ends the search at once, even if an untagged one was remembered earlier.
    if (!efi_error(firmware::handle_protocol(handle, console_out_device_guid, &tag))) return {handle, gop};
    if (!first.gop) first = {handle, gop};
  }
  return first;
}

// QueryMode, a success without a whole description counting as a failure.
// The caller releases what it gets.
efi_graphics_output_mode_information *query_mode(void *gop, u32 mode) {
  u64 size;
  efi_graphics_output_mode_information *info;
  efi_status status = firmware::gop_query_mode(gop, mode, &size, &info);
  // The size is checked because callers read the whole structure, including the masks at its end.
  if (!efi_error(status) && info && size >= sizeof *info) return info;
  // The caller sees only null here and could not release the short description, so it is released
  // now.
  if (!efi_error(status) && info) firmware::free_pool(info);
  return nullptr;
}

// Calls visit(info, mode) for every mode the firmware describes, in number
// order, until it returns true; that mode is the result.
template <class Visit>
bool gop_mode_iterate(void *gop, u32 max_mode, Visit visit, u32 *found) {
  u32 end = max_mode < mode_query_limit ? max_mode : mode_query_limit;
  for (u32 mode = 0; mode < end; mode++) {
    efi_graphics_output_mode_information *info = query_mode(gop, mode);
    if (!info) continue;
    bool accepted = visit(info, mode);
    // The description is gone once visit returns, so a visitor must copy the values it wants to
    // keep and must not store the pointer.
    firmware::free_pool(info);
    if (accepted) {
      *found = mode;
      return true;
    }
  }
  return false;
}

bool mode_matches_resolution(const efi_graphics_output_mode_information *info) {
  const efifb_request &r = graphics_request;
  // The format uses a negative value for "any" because 0 is itself a format, the RGB one. A
  // request of 1024x768-32 leaves format at -1 and depth at 32, so both RGB and BGR modes of that
  // size match.
  return usable(info) && info->HorizontalResolution == r.mode && info->VerticalResolution == r.height &&
         (r.format < 0 || info->PixelFormat == (u32)r.format) && (!r.depth || pixel_depth(info) == r.depth);
}

u32 mode_by_number(void *gop, const firmware::gop_mode_state &now) {
  u32 wanted = graphics_request.mode;
  // The current mode needs no query, and keeping it avoids a switch.
  if (wanted == now.mode) return now.mode;
  if (wanted >= now.max_mode) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Requested mode is invalid\n");
    return now.mode;
  }
  efi_graphics_output_mode_information *info = query_mode(gop, wanted);
  if (!info) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Couldn't get mode information\n");
    return now.mode;
  }
  // The verdict is taken before the description is released.
  bool ok = usable(info);
  firmware::free_pool(info);
  if (ok) return wanted;
  stub_message(STUB_LEVEL_ERROR "ERROR: Invalid PixelFormat\n");
  return now.mode;
}

u32 mode_by_resolution(void *gop, const firmware::gop_mode_state &now) {
  // The current mode is tried first, so it is kept even when a lower-numbered mode would match
  // too.
  if (mode_matches_resolution(now.info)) return now.mode;
  u32 found;
  auto match = [](const efi_graphics_output_mode_information *info, u32) { return mode_matches_resolution(info); };
  return gop_mode_iterate(gop, now.max_mode, match, &found) ? found : now.mode;
}

// The largest area wins, then the larger depth, then the lower number. With
// no usable mode described the current one stays: switching to a mode the
// firmware could not describe would be a guess.
u32 mode_pick_best(void *gop, const firmware::gop_mode_state &now) {
  struct {
    u32 mode, area;
    u8 depth;
    // Needed because mode 0 is a valid winner and can't double as "nothing found".
    bool found;
  } best{};
  auto record = [&](const efi_graphics_output_mode_information *info, u32 mode) {
    u32 area = info->HorizontalResolution * info->VerticalResolution;
    u8 depth = (u8)pixel_depth(info);
    // Strict comparisons make the earlier mode win a tie. For example, 1920x1080 (2073600 pixels)
    // beats 1280x1024 (1310720) whatever their depths, while at equal area 32 bits beat 16.
    if (usable(info) && (area > best.area || (area == best.area && depth > best.depth))) best = {mode, area, depth, true};
    // Never accepting a mode makes the iteration visit them all; the result is left in best.
    return false;
  };
  u32 unused;
  gop_mode_iterate(gop, now.max_mode, record, &unused);
  return best.found ? best.mode : now.mode;
}

const char *format_text(u32 format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "bgr";
    case PixelBitMask:
      // Empty because list_modes prints the depth of a bit-mask mode in this place.
      return "";
    case PixelBltOnly:
      return "blt";
    default:
      return "xxx";
  }
}

void list_modes(void *gop, const firmware::gop_mode_state &now) {
  stub_message("Available graphics modes are 0-%u\n", now.max_mode - 1);
  print_utf8("  * = current mode\n  - = unusable mode\n");
  auto mode_list_line = [&](const efi_graphics_output_mode_information *info, u32 mode) {
    // A depth of 0 prints as nothing under the precision of 0, so a line ends in either a format
    // or a number: 1024x768-rgb, or 1024x768-16. The rgb, bgr and numeric forms are ones
    // parse_resolution accepts.
    u8 depth = info->PixelFormat == PixelBitMask ? (u8)pixel_depth(info) : 0;
    stub_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == now.mode ? '*' : ' ',
                 usable(info) ? ' ' : '-', info->HorizontalResolution, info->VerticalResolution,
                 format_text(info->PixelFormat), depth);
    return false;
  };
  u32 unused;
  gop_mode_iterate(gop, now.max_mode, mode_list_line, &unused);
  print_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key;
  efi_status status = wait_key_timeout(list_wait_microseconds, &key);
  // Without a working key wait, for instance with no console input, a plain delay still leaves
  // time to read the list.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_message(STUB_LEVEL_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    firmware::stall(list_wait_microseconds);
  }
}

u32 choose_mode(void *gop, const firmware::gop_mode_state &now) {
  switch (graphics_request.kind) {
    case efifb_request::by_number:
      return mode_by_number(gop, now);
    case efifb_request::by_resolution:
      return mode_by_resolution(gop, now);
    case efifb_request::automatic:
      return mode_pick_best(gop, now);
    case efifb_request::list:
      list_modes(gop, now);
      return now.mode;
    default:
      return now.mode;
  }
}

struct channel {
  u8 size, pos;
};
channel mask_channel(u32 mask) {
  // The bit-counting builtins are undefined for 0, so an absent channel is answered here.
  if (!mask) return {0, 0};
  // Lowest and highest set bits: 0x00ff0000 gives low 16 and high 23, hence size 8 at position 16.
  u32 low = (u32)__builtin_ctz(mask), high = 31 - (u32)__builtin_clz(mask);
  return {(u8)(high + 1 - low), (u8)low};
}

void describe_screen(const firmware::gop_mode_state &now, screen_info *si) {
  const efi_graphics_output_mode_information *info = now.info;
  si->orig_video_isVGA = VIDEO_TYPE_EFI;
  si->lfb_width = (u16)info->HorizontalResolution;
  si->lfb_height = (u16)info->VerticalResolution;
  si->lfb_base = (u32)now.frame_buffer_base;
  si->ext_lfb_base = (u32)(now.frame_buffer_base >> 32);
  // Bit 1 is set only for a base at or above 4 GiB: 0x400000000 splits into a low half of 0 and a
  // high half of 4.
  si->capabilities = screen_capability_firmware | (si->ext_lfb_base ? screen_capability_64bit_base : 0);
  si->pages = 1;
  if (info->PixelFormat == PixelBitMask) {
    const efi_pixel_bitmask &m = info->PixelInformation;
    channel r = mask_channel(m.RedMask), g = mask_channel(m.GreenMask), b = mask_channel(m.BlueMask),
            x = mask_channel(m.ReservedMask);
    si->red_size = r.size, si->red_pos = r.pos, si->green_size = g.size, si->green_pos = g.pos;
    si->blue_size = b.size, si->blue_pos = b.pos, si->rsvd_size = x.size, si->rsvd_pos = x.pos;
    si->lfb_depth = (u16)(r.size + g.size + b.size + x.size);
    // Bytes per line come from the scan line's length, which may exceed the visible width. With
    // 1024 pixels per scan line and 32 bits, that is 4096.
    si->lfb_linelength = (u16)(si->lfb_depth * info->PixelsPerScanLine / 8);
  } else {
    bool bgr = info->PixelFormat == PixelBlueGreenRedReserved8BitPerColor;
    si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
    // Positions count from the lowest bit of a little-endian pixel, so the colour stored in the
    // first byte is at 0.
    si->red_pos = bgr ? 16 : 0;
    si->blue_pos = bgr ? 0 : 16;
    si->green_pos = 8;
    si->rsvd_pos = 24;
    si->lfb_depth = 32;
    si->lfb_linelength = (u16)(info->PixelsPerScanLine * 4);
  }
  si->lfb_size = (u32)si->lfb_linelength * si->lfb_height;
}

void copy_edid(efi_handle handle, u8 *out) {
  void *protocol = nullptr;
  // The discovered EDID is asked for only if the active one is unavailable.
  if (efi_error(firmware::handle_protocol(handle, edid_active_protocol_guid, &protocol)) &&
      efi_error(firmware::handle_protocol(handle, edid_discovered_protocol_guid, &protocol)))
    protocol = nullptr;
  firmware::edid_block block = protocol ? firmware::edid(protocol) : firmware::edid_block{};
  // Just the first 128 bytes, the EDID base block, are copied. A missing or shorter block yields
  // zeros, so out is written in full either way and must have room for 128 bytes.
  if (block.bytes && block.size >= edid_bytes) memcpy(out, block.bytes, edid_bytes);
  else memset(out, 0, edid_bytes);
}

}  // namespace

u32 pixel_depth(const efi_graphics_output_mode_information *info) {
  if (info->PixelFormat != PixelBitMask) return 32;
  const efi_pixel_bitmask &m = info->PixelInformation;
  // Joining the masks first gives the span over all channels: 0xf800, 0x07e0 and 0x001f join to
  // 0xffff, a depth of 16.
  return mask_channel(m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask).size;
}

efi_status select_graphics_output(screen_info *screen, u8 *edid) {
  u64 count = 0;
  efi_handle *handles = nullptr;
  efi_status status = firmware::locate_handle_buffer(graphics_output_protocol_guid, &count, &handles);
  if (efi_error(status)) return status;

  output chosen = choose_output(handles, count);
  if (!chosen.gop) {
    firmware::free_pool(handles);
    return EFI_NOT_FOUND;
  }
  firmware::gop_mode_state now;
  firmware::gop_mode(chosen.gop, &now);
  u32 mode = choose_mode(chosen.gop, now);
  // A failed switch is reported but not returned: the output still works in whatever mode it
  // reports next.
  if (mode != now.mode && efi_error(firmware::gop_set_mode(chosen.gop, mode)))
    stub_message(STUB_LEVEL_ERROR "ERROR: Failed to set requested mode\n");

  // What the output reports after the switch, failed or not.
  if (screen && firmware::gop_mode(chosen.gop, &now) && now.info) describe_screen(now, screen);
  if (edid) copy_edid(chosen.handle, edid);
  firmware::free_pool(handles);
  return EFI_SUCCESS;
}

efi_status wait_key_timeout(u64 microseconds, efi_input_key *key) {
  void *in = firmware::con_in();
  if (!in) return EFI_UNSUPPORTED;
  efi_event timer;
  efi_status status = firmware::create_timer_event(&timer);
  if (efi_error(status)) return status;
  // UEFI timers count in units of 100 ns, ten to a microsecond.
  status = firmware::set_timer(timer, TimerRelative, microseconds * 10);
  if (!efi_error(status)) {
    // The order matters: index 0 below means the key event, index 1 the timer.
    efi_event events[2] = {firmware::con_in_wait_for_key(in), timer};
    u64 index;
    status = firmware::wait_for_event(2, events, &index);
    if (!efi_error(status)) status = index == 0 ? firmware::read_key_stroke(in, key) : EFI_TIMEOUT;
  }
  // Reached whether arming, waiting or reading failed or not, so the event is not leaked.
  firmware::close_event(timer);
  return status;
}

}  // namespace boot
