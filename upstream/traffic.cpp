// Placeholders until traffic accounting is built.
#include "upstream/traffic.h"

void TrafficLoad() {}
void TrafficSave() {}
void TrafficSecond() {}
void TrafficLoadHost(int) {}
