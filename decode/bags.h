// Unattended decoding of stored articles and reading of bag files.
#pragma once

int AutoDecodeRun();
int AutoBagRun();
