// The kernel routing tables as route prints them; netstat -r prints them
// through the same routines.
#pragma once

// "Kernel IP routing table" from /proc/net/route.  numeric: addresses as
// numbers; extended: the MSS, window and irtt columns.
void route_show_ipv4(bool numeric, bool extended);
// "Kernel IPv6 routing table" from /proc/net/ipv6_route.
void route_show_ipv6(bool numeric);
// The flag letters of "UGHRDMDAC!n" whose bits are set; returns the end.
char *route_flags_text(char *buffer, unsigned flags);
