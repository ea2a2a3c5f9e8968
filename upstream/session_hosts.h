// Host-table operations the session engine needs that the host table does not
// offer yet. To be joined with the host table's own module.
#pragma once

// Gives a host up after the server refused the login or ARTICLE: disabled
// with bit 4, a peer marked gone, its "multi" file's "disable" set to 1.
// 0 done (or only logged with nokill), 1 unknown host.
int HostKill(int slot, int n);
// What a failed connection does to its host: a Usenet server goes to
// "Use-NA" with its address "ConnFail", a peer to gone (or "Use-NA" when it
// has a "multi" file).
void DownloadServerError(int n);
