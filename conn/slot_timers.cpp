/*
 * Runs the per-slot countdowns of the one-second tick. SlotTimersSecond walks every slot in use
 * and counts both counters down. When one reaches zero, it looks up the handler registered for the
 * slot's current state in one of two 128-entry tables. A handler must be registered before a slot
 * in that state can time out; otherwise the fixed fallback applies.
 */
#include "conn/slot_timers.h"

#include <array>
#include <cassert>

#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"

namespace {

// Connection states are below 128 (conn/slots.h).
constexpr int kStates = 128;
// Indexed by state; an empty entry means nothing is registered for that state.
std::array<SlotTimerFn, kStates> pacing{};
std::array<SlotTimerFn, kStates> inactivity{};

bool Known(int state) { return state >= 0 && state < kStates; }

void PacingTimeout(int s) {
  const int state = cs[s].sMode;
  if (state == kSlotClosing || state == kSlotClosingPeer) {
    QuitTimeoutClose(s);
  } else if (Known(state) && pacing[size_t(state)]) {
    pacing[size_t(state)](s);
  } else {
    eprint("!Illegal (unknown) mode of timer(%d): %d!\r\n", s, state);
  }
}

void InactivityTimeout(int s) {
  const int state = cs[s].sMode;
  if (Known(state) && inactivity[size_t(state)])
    inactivity[size_t(state)](s);
  else
    InactiveClose(s);
}

}  // namespace

void OnPacingTimeout(int state, SlotTimerFn fn) {
  assert(Known(state));
  pacing[size_t(state)] = fn;
}

void OnInactivity(int state, SlotTimerFn fn) {
  assert(Known(state));
  inactivity[size_t(state)] = fn;
}

void SlotTimersSecond() {
  dl_active = 0;
  for (int s = 1; s <= kMaxSlots; ++s) {
    ClientSlot& c = cs[s];
    if (c.sUse < 1) continue;
    if (c.sDownload) {
      ++dl_active;
      c.sDownload = 0;
    }
    if (c.sTimerAct != 0) {
      --c.sTimerAct;
      if (tDsp) print("<a%d:%d>", s, c.sTimerAct);
      // The inactivity handler may free the slot, so this slot's pacing countdown is skipped for
      // that second.
      if (c.sTimerAct <= 0) {
        c.sTimerAct = 0;
        InactivityTimeout(s);
        continue;
      }
    }
    // An sTimer of 0 means no countdown, and state 12 holds it still. Example: SoftClose sets 2,
    // so after two ticks PacingTimeout runs.
    if (c.sMode == kSlotSendBlocked || c.sTimer == 0) continue;
    --c.sTimer;
    if (c.sTimer > 0) {
      if (tDsp) print("<s%d:%lds>", s, long(c.sTimer));
      continue;
    }
    c.sTimer = 0;
    PacingTimeout(s);
  }
}
