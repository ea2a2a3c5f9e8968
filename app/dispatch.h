// The owners of the message numbers, registered with the pump.
#pragma once

void RegisterHandlers();
