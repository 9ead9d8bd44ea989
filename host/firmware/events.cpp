// The simulated firmware's events and clock. Time passes only when the image
// stalls or waits; a wait moves the clock straight to the first thing that
// can end it.
#include "firmware/services.h"

namespace boot::host {

void firmware_services::advance_clock(u64 to) {
  fake_firmware &f = fw();
  // The clock moves before any timer fires, so a notify function that sets a timer counts from the
  // target time, not from the deadline that fired.
  f.clock_100ns_ = to;
  for (auto &[event, e] : f.events_) {
    // A periodic timer fires once for each period that has passed: deadline 10 and period 10,
    // moved to 35, fires for 10, 20 and 30 and leaves the deadline at 40. A one-shot timer falls
    // to 0, which means unarmed and ends the loop.
    while (e.deadline && e.deadline <= to) {
      e.signalled = true;
      e.deadline = e.period ? e.deadline + e.period : 0;
      if (e.notify && (e.type & EVT_NOTIFY_SIGNAL)) e.notify(event, e.context);
    }
  }
}

EFI_ABI efi_status firmware_services::create_event(u32 type, u64, efi_event_notify notify, void *context,
                                                    efi_event *event) {
  fake_firmware &f = fw();
  if (auto s = f.enter("CreateEvent")) return *s;
  // An event with either notify flag must bring a function, as the signalling code calls it
  // without another source for one.
  if (!event || ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) && !notify)) return EFI_INVALID_PARAMETER;
  *event = f.firmware_memory(8, 8);
  // A new event starts unsignalled, with no deadline and no period.
  f.events_[*event] = {type, notify, context, false, 0, 0};
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::set_timer(efi_event event, u32 type, u64 trigger) {
  fake_firmware &f = fw();
  if (auto s = f.enter("SetTimer")) return *s;
  auto it = f.events_.find(event);
  if (it == f.events_.end() || !(it->second.type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
  auto &e = it->second;
  // A trigger of 0 fires at the next tick of the firmware's timer.
  u64 ticks = trigger ? trigger : 1;
  // Because a tick count is at least 1, a timer armed at clock 0 gets deadline 1 and is not
  // mistaken for an unarmed one. Cancelling clears the deadline but leaves a signal that is
  // already pending.
  e.deadline = type == TimerCancel ? 0 : f.clock_100ns_ + ticks;
  e.period = type == TimerPeriodic ? ticks : 0;
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::wait_for_event(u64 count, efi_event *events, u64 *index) {
  fake_firmware &f = fw();
  if (auto s = f.enter("WaitForEvent")) return *s;
  if (!count || !events || !index) return EFI_INVALID_PARAMETER;
  // Each round checks the events in array order, so the lowest ready index wins, and gathers the
  // earliest time at which one of them could become ready. If none is ready, the clock jumps there
  // and the round repeats.
  for (;;) {
    u64 next = ~0ull;
    for (u64 i = 0; i < count; i++) {
      if (events[i] == f.con_in_->WaitForKey) {
        if (f.key_ready()) {
          *index = i;
          return EFI_SUCCESS;
        }
        // The queue is sorted by time, so the front key is the earliest.
        if (!f.keys_.empty()) next = std::min(next, f.keys_.front().at);
        continue;
      }
      auto it = f.events_.find(events[i]);
      // An event whose signal runs a notify function cannot be waited on; *index tells the caller
      // which entry was at fault.
      if (it == f.events_.end() || (it->second.type & EVT_NOTIFY_SIGNAL)) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (it->second.signalled) {
        // A wait that succeeds consumes the signal, so the next wait on this event needs a new
        // one.
        it->second.signalled = false;
        *index = i;
        return EFI_SUCCESS;
      }
      if (it->second.deadline) next = std::min(next, it->second.deadline);
    }
    // The value ~0 is left only when no entry has a key or a deadline to come, so moving the clock
    // could not end the loop.
    if (next == ~0ull) throw firmware_hang{"WaitForEvent on events that nothing will ever signal"};
    advance_clock(next);
  }
}

EFI_ABI efi_status firmware_services::signal_event(efi_event event) {
  fake_firmware &f = fw();
  if (auto s = f.enter("SignalEvent")) return *s;
  auto it = f.events_.find(event);
  if (it == f.events_.end()) return EFI_INVALID_PARAMETER;
  // The signal is set before the notify function runs, and it stays set afterwards.
  it->second.signalled = true;
  if (it->second.notify && (it->second.type & EVT_NOTIFY_SIGNAL)) it->second.notify(event, it->second.context);
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::close_event(efi_event event) {
  fake_firmware &f = fw();
  if (auto s = f.enter("CloseEvent")) return *s;
  if (!f.events_.erase(event)) {
    f.problem("CloseEvent of an event that is not open");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::check_event(efi_event event) {
  fake_firmware &f = fw();
  if (auto s = f.enter("CheckEvent")) return *s;
  // Checking for a key consumes nothing: the answer stays ready until read_key_stroke takes the
  // key. An ordinary event loses its signal when it is checked.
  if (event == f.con_in_->WaitForKey) return f.key_ready() ? EFI_SUCCESS : EFI_NOT_READY;
  auto it = f.events_.find(event);
  if (it == f.events_.end() || (it->second.type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!it->second.signalled) return EFI_NOT_READY;
  it->second.signalled = false;
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::stall(u64 microseconds) {
  fake_firmware &f = fw();
  if (auto s = f.enter("Stall")) return *s;
  // The clock counts in units of 100 ns, so a stall of 3 microseconds adds 30. Timers that fall
  // due meanwhile fire before the stall returns.
  advance_clock(f.clock_100ns_ + microseconds * 10);
  return EFI_SUCCESS;
}

// The call is counted and can be made to fail, but no watchdog is armed.
EFI_ABI efi_status firmware_services::set_watchdog_timer(u64, u64, u64, efi_char16 *) {
  fake_firmware &f = fw();
  if (auto s = f.enter("SetWatchdogTimer")) return *s;
  return EFI_SUCCESS;
}

// Must run before fill_unsimulated, which puts a reporting stub in each slot still empty.
void firmware_services::fill_events(efi_boot_services *bs) {
  bs->CreateEvent = create_event;
  bs->SetTimer = set_timer;
  bs->WaitForEvent = wait_for_event;
  bs->SignalEvent = signal_event;
  bs->CloseEvent = close_event;
  bs->CheckEvent = check_event;
  bs->Stall = stall;
  bs->SetWatchdogTimer = set_watchdog_timer;
}

}  // namespace boot::host
