// The start-up decode run over the configured folders.
#include "decode/bags.h"

#include "core/settings.h"
#include "decode/autodecode.h"
#include "platform/paths.h"

int AutoDecodeRun() {
  return AutoDecode(plat::NativePath(ad_srcpath), plat::NativePath(ad_despath), plat::NativePath(ad_donpath));
}
