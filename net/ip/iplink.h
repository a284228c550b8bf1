// ip link's helpers that other parts of ip and the tests reach.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

void iplink_set_master(const char *device, int index);
void iplink_set_netns(const char *device, int pid);
uint32_t can_sample_point_parse_or_die(const char *text, const char *keyword);
// Builds the CAN parameter request for device (index given) from words into
// h (capacity bytes); returns the message length.
size_t iplink_can_build(struct nlmsghdr *h, size_t capacity, const char *device, int index,
                        char **words);
int iplink_set_can(const char *device, char **words);
