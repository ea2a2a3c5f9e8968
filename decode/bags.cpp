// Placeholders until bag reading and automatic decoding are built.
#include "decode/bags.h"

int AutoDecodeRun() { return 0; }
int AutoBagRun() { return 0; }
