// Traffic accounting per second, per host and per day.
#pragma once

void TrafficLoad();
void TrafficSave();
void TrafficSecond();
void TrafficLoadHost(int host);
