// The ip applet's subcommands and the printers they share.
#pragma once

#include <linux/netlink.h>

int ipaddr_command(char **words);
int iplink_command(char **words);
int iproute_command(char **words);
int iprule_command(char **words);
int ipneigh_command(char **words);
int iptunnel_command(char **words);

// List or flush addresses (link lines included), for ip address and ip link.
int ipaddr_list_or_flush(char **words, bool flush);
int iplink_print(struct nlmsghdr *message);
int ipaddr_print(struct nlmsghdr *message);
int iproute_print(struct nlmsghdr *message);

// The room for one batch of deletions queued by the flush loops.
constexpr size_t IP_FLUSH_BUFFER_SIZE = 3584;
