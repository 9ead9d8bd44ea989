// The simulated firmware's console: ConOut records every string it is given,
// ConIn hands out the keys a test queued once the clock reaches them.
#include "firmware/services.h"

namespace boot::host {

// Each call becomes one chunk, even for an empty string. A null text is refused only after enter,
// so that call is counted too.
EFI_ABI efi_status firmware_services::output_string(efi_simple_text_output_protocol *, const efi_char16 *text) {
  fake_firmware &f = fw();
  if (auto s = f.enter("OutputString")) return *s;
  if (!text) return EFI_INVALID_PARAMETER;
  std::u16string chunk;
  for (const efi_char16 *p = text; *p; p++) chunk += (char16_t)*p;
  f.console_chunks_.push_back(chunk);
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::text_out_reset(efi_simple_text_output_protocol *, bool) {
  if (auto s = fw().enter("ConOut.Reset")) return *s;
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::clear_screen(efi_simple_text_output_protocol *) {
  if (auto s = fw().enter("ClearScreen")) return *s;
  return EFI_SUCCESS;
}

// Takes the front key off the queue once key_ready allows it. Until then the answer is
// EFI_NOT_READY at once, with the queue and *key left alone.
EFI_ABI efi_status firmware_services::read_key_stroke(efi_simple_text_input_protocol *, efi_input_key *key) {
  fake_firmware &f = fw();
  if (auto s = f.enter("ReadKeyStroke")) return *s;
  if (!key) return EFI_INVALID_PARAMETER;
  if (!f.key_ready()) return EFI_NOT_READY;
  *key = f.keys_.front().key;
  f.keys_.pop_front();
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::text_in_reset(efi_simple_text_input_protocol *, bool) {
  if (auto s = fw().enter("ConIn.Reset")) return *s;
  return EFI_SUCCESS;
}

// Needs the system table in st_ to exist already, since it ends by pointing the table's console
// fields at the new protocols.
void firmware_services::make_consoles(fake_firmware &f) {
  auto *out = f.make<efi_simple_text_output_protocol>();
  out->Reset = text_out_reset;
  out->OutputString = output_string;
  out->ClearScreen = clear_screen;
  out->Mode = f.make<efi_simple_text_output_mode>();
  out->Mode->MaxMode = 1;
  auto *in = f.make<efi_simple_text_input_protocol>();
  in->Reset = text_in_reset;
  in->ReadKeyStroke = read_key_stroke;
  // This event is a bare address that is not entered in events_. wait_for_event and check_event
  // compare against it and ask key_ready instead.
  in->WaitForKey = f.firmware_memory(8, 8);
  f.con_in_ = in;

  efi_handle out_handle = f.new_handle(), in_handle = f.new_handle();
  f.install(out_handle, simple_text_output_protocol_guid, out);
  f.install(in_handle, simple_text_input_protocol_guid, in);
  f.st_->ConsoleOutHandle = out_handle;
  f.st_->ConOut = out;
  // Standard error shares the console's handle and protocol, so its text lands among the same
  // chunks.
  f.st_->StandardErrorHandle = out_handle;
  f.st_->StdErr = out;
  f.st_->ConsoleInHandle = in_handle;
  f.st_->ConIn = in;
}

std::string fake_firmware::console_text() const {
  std::u16string all;
  // The chunks are joined before the conversion, so a surrogate pair split over two OutputString
  // calls still becomes one character.
  for (const auto &chunk : console_chunks_) all += chunk;
  return utf16_to_utf8(all);
}

void fake_firmware::queue_key(u16 scan_code, char16_t unicode, u64 at_100ns) {
  // Keeps the queue sorted by time, so that readers need to look only at its front. Equal times
  // keep the order of queueing: with keys at 10, 20 and 30, a new key at 20 goes in third, before
  // the 30.
  auto it = keys_.begin();
  while (it != keys_.end() && it->at <= at_100ns) ++it;
  keys_.insert(it, {at_100ns, {scan_code, (efi_char16)unicode}});
}

}  // namespace boot::host
