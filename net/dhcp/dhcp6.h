// DHCPv6 options as zdhcpc6 reads them: the option table, finding options,
// choosing what an IA grants, and the event-script environment of a
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/dhcp/dhcp.h"

enum : unsigned {
    D6_OPT_CLIENTID = 1, D6_OPT_SERVERID = 2, D6_OPT_IA_NA = 3, D6_OPT_IAADDR = 5,
    D6_OPT_ORO = 6, D6_OPT_ELAPSED_TIME = 8, D6_OPT_STATUS_CODE = 13, D6_OPT_DNS = 23,
    D6_OPT_SEARCH = 24, D6_OPT_IA_PD = 25, D6_OPT_IAPREFIX = 26, D6_OPT_FQDN = 39,
    D6_OPT_TZ_POSIX = 41, D6_OPT_TZ_NAME = 42,
};

// The DHCPv6 table and its names, laid out like the DHCPv4 ones.
extern const DhcpOptionDesc dhcp6_option_table[];
extern const char dhcp6_option_names[];

unsigned dhcp6_be16(const uint8_t *p);
uint32_t dhcp6_be32(const uint8_t *p);

// The first option code (its 4-byte header) in data[0..length), or NULL;
// the walk ends at an option that runs past the data.
const uint8_t *dhcp6_find_option(const uint8_t *data, size_t length, unsigned code);
// The first IA option code (IA_NA or IA_PD, with its header) whose IAID is
// the 4 bytes at iaid, or NULL (also for a NULL iaid).
const uint8_t *dhcp6_find_ia(const uint8_t *data, size_t length, unsigned code,
                             const uint8_t *iaid);
// The status code the IA option ia carries (0 when it carries none).
unsigned dhcp6_ia_status(const uint8_t *ia);
// The first IAADDR (in an IA_NA) or IAPREFIX (in an IA_PD) of ia, with its
// header, that may be used: long enough, a valid lifetime that is not 0
// and not below the preferred one, an address that is not multicast, a
// prefix length of at most 128.  NULL when there is none.
const uint8_t *dhcp6_ia_lease(const uint8_t *ia);
// Appends the "NAME=VALUE" heap texts of the options in data[0..length) to
// env: the IA_NA and IA_PD whose IAIDs are na_iaid and pd_iaid (NULL: not
// asked for) give what dhcp6_ia_lease chooses, unless they carry a status.
void dhcp6_options_env(const uint8_t *data, size_t length, const uint8_t *na_iaid,
                       const uint8_t *pd_iaid, std::vector<char *> *env);
