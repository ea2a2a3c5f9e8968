// The scan of one input for attachments, shared by the Decoder that runs it.
#pragma once
#include "decode/autodecode.h"
#include "decode/decode_state.h"

// Reads the whole input from `source` through the line reader, decodes and
// stores each attachment: the result of AutoDecodeFile.
int ScanInput(ReaderSource& source, const DecodeInput& input, DecodeReport& report);
