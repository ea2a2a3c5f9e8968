// The one-second tick.
#pragma once

void Tick();
