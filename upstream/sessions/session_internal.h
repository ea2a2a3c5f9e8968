// What the parts of the session engine share among themselves.
#pragma once
#include <string>

#include "upstream/sessions/session.h"

// The slot is an upstream session in use.
bool AsSlotInUse(int s);
// The three-digit code a reply line begins with; 0 when it has none.
int AsReplyCode(const std::string& line);
// Host number n names a record of the table.
bool AsHostValid(int n);

// Peer names as greetings and reverse look-ups announce them: [a-z0-9.-],
// 2 to 255 characters, no "..". Only such a name may rename a host.
bool PeerNameValid(const std::string& name);

// Backsharing: the offer on an idle connection to a peer, and its reply.
bool OfferSharing(int s);
void SharingReply(int s, const std::string& line);

// Proxy delivery of an arriving article to a waiting local reader.
void ProxyStart(int s);
enum class ProxyPart { Header, Separator, Body };
void ProxyData(int s, const char* data, size_t length, ProxyPart part);
void ProxyEnd(int s);
void ProxyAbort(int s);
// True while the waiting reader has more of the article queued than it may
// hold: the slot leaves the provider's bytes in the socket meanwhile.
bool ProxyBacklogged(int s);

// The verify exchange with a peer after the login.
void AsVerifyStart(int s);
void VerifyReply(int s, const std::string& line);

// The request for host n (its address when it is a peer, port, login,
// number); false when a peer's address is not known yet.
bool AsHostRequest(int n, AsRequest* r);
// Starts `action` for the request; the password copy is wiped afterwards.
int AsStartRequest(AsRequest& r, int action);
