// The dispatcher: registered with the pump at start-up.
#pragma once
#include <cstdint>

intptr_t Dispatch(uint32_t msg, uintptr_t wparam, intptr_t lparam);
