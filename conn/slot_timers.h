// The per-slot countdowns of the one-second tick. The layer that owns a
// connection state registers what happens when a countdown of a slot in that
// state runs out, so the tick needs to know no state of the layers above.
#pragma once

using SlotTimerFn = void (*)(int slot);

// The pacing countdown (`sTimer`) of a slot in `state` ran out. The closing
// states are handled here (the socket is closed); an unregistered state is
// logged as an internal error.
void OnPacingTimeout(int state, SlotTimerFn fn);
// The inactivity countdown (`sTimerAct`) of a slot in `state` ran out.
// Without a registration the slot is closed (`InactiveClose`).
void OnInactivity(int state, SlotTimerFn fn);

// One second for every slot in use, 1..100 (upstream sessions can sit above
// sMax): counts the slots that moved data (`dl_active`) and runs both
// countdowns.
void SlotTimersSecond();
