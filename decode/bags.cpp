// The start-up decode run over the configured folders.
#include "decode/bags.h"

#include "core/settings.h"
#include "decode/autodecode.h"
#include "decode/decode_state.h"
#include "platform/paths.h"

int AutoDecodeRun() {
  ad_manual = 0;
  ad_automatic = 0;
  ad_cleanmode = 0;
  return AutoDecode(plat::NativePath(ad_srcpath), plat::NativePath(ad_despath), plat::NativePath(ad_donpath));
}
