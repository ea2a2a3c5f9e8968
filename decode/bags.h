// Unattended decoding of the files in the decode input folder.
#pragma once

// AutoDecode with the [server] folders ad_srcpath, ad_despath, ad_donpath.
int AutoDecodeRun();
