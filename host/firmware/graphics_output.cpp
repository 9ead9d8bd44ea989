// EFI_GRAPHICS_OUTPUT_PROTOCOL: QueryMode hands out a description in pool
// memory the caller frees; SetMode switches the current mode, its
// description and its frame buffer.
#include "firmware/graphics_output.h"

#include <string>

#include "firmware/services.h"

namespace boot::host {

namespace {

// The protocol must stay the first member: query_mode and set_mode are given only the protocol's
// address and cast it back to this struct to find the owner.
struct interface {
  efi_graphics_output_protocol protocol;
  fake_graphics_output *owner;
};

efi_graphics_output_mode_information describe(const fake_mode &m) {
  efi_graphics_output_mode_information info{};
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = m.format;
  info.PixelInformation = m.masks;
  // A mode 1024 wide reports 1024 pixels per line when pixels_per_line is 0, and 1088 when that is
  // set, leaving 64 unseen pixels at each line's end.
  info.PixelsPerScanLine = m.pixels_per_line ? m.pixels_per_line : m.width;
  return info;
}

// Rewrites the mode and info blocks in place, so pointers the image already holds see the new
// mode. The index is not checked here; both callers do that first.
void show(fake_graphics_output &g, u32 mode) {
  const fake_mode &m = g.modes[mode];
  efi_graphics_output_protocol_mode *now = g.protocol->Mode;
  now->Mode = mode;
  *now->Info = describe(m);
  now->SizeOfInfo = sizeof *now->Info;
  now->FrameBufferBase = m.format == PixelBltOnly ? 0 : m.frame_buffer;
  // Four bytes per pixel are counted whatever the format, padding included: 1088 by 768 gives
  // 3342336. The cast makes the product 64-bit before it can wrap.
  now->FrameBufferSize = m.format == PixelBltOnly ? 0 : (u64)now->Info->PixelsPerScanLine * m.height * 4;
}

EFI_ABI efi_status query_mode(efi_graphics_output_protocol *self, u32 mode, u64 *size,
                              efi_graphics_output_mode_information **info) {
  fake_firmware &f = fake_firmware::current();
  if (auto s = f.enter("Gop.QueryMode", std::to_string(mode))) return *s;
  fake_graphics_output &g = *reinterpret_cast<interface *>(self)->owner;
  // A test may raise MaxMode past the list, so the second bound is what keeps the index inside
  // modes.
  if (!size || !info || mode >= g.protocol->Mode->MaxMode || mode >= g.modes.size()) return EFI_INVALID_PARAMETER;
  // sizeof does not evaluate its operand, so nothing is read through *info, which may be
  // uninitialised.
  auto *copy = static_cast<efi_graphics_output_mode_information *>(f.pool_alloc(EfiBootServicesData, sizeof **info));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  *copy = describe(g.modes[mode]);
  *size = sizeof *copy;
  *info = copy;
  return EFI_SUCCESS;
}

EFI_ABI efi_status set_mode(efi_graphics_output_protocol *self, u32 mode) {
  fake_firmware &f = fake_firmware::current();
  if (auto s = f.enter("Gop.SetMode")) return *s;
  fake_graphics_output &g = *reinterpret_cast<interface *>(self)->owner;
  // Recorded ahead of the range check, so refused mode numbers appear in the list too.
  g.set_mode_calls.push_back(mode);
  if (mode >= g.protocol->Mode->MaxMode || mode >= g.modes.size()) return EFI_UNSUPPORTED;
  show(g, mode);
  return EFI_SUCCESS;
}

}  // namespace

fake_graphics_output &add_graphics_output(fake_firmware &fw, std::vector<fake_mode> modes, u32 current,
                                          bool console_out) {
  fake_graphics_output &g = fw.keep<fake_graphics_output>();
  g.modes = std::move(modes);
  auto *iface = fw.make<interface>();
  iface->protocol.QueryMode = query_mode;
  iface->protocol.SetMode = set_mode;
  iface->owner = &g;
  g.protocol = &iface->protocol;
  g.protocol->Mode = fw.make<efi_graphics_output_protocol_mode>();
  g.protocol->Mode->MaxMode = (u32)g.modes.size();
  g.protocol->Mode->Info = fw.make<efi_graphics_output_mode_information>();
  // show writes through protocol->Mode and its Info, so both must be in place by now. A current
  // mode outside the list leaves no mode shown.
  if (current < g.modes.size()) show(g, current);
  g.handle = fw.new_handle();
  fw.install(g.handle, graphics_output_protocol_guid, g.protocol);
  // A tag without an interface, as the firmware puts on its console devices.
  if (console_out) fw.install(g.handle, console_out_device_guid, nullptr);
  return g;
}

}  // namespace boot::host
