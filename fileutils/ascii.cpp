// ascii: the ASCII table in decimal and hexadecimal.
#include <cstdio>

#include "applet.h"
#include "messages.h"

// Prints sixteen rows of eight entries, each entry 16 codes after the one to its left, then
// flushes standard output and ends.
int ascii_applet(int /*argc*/, char ** /*argv*/)
{
    // Names of the control characters, three characters each.
    static const char names[] =
        "NULSOHSTXETXEOTENQACKBEL" "BS HT NL VT FF CR SO SI "
        "DLEDC1DC2DC3DC4NAKSYNETB" "CANEM SUBESCFS GS RS US ";
    puts("Dec Hex    Dec Hex    Dec Hex  Dec Hex  Dec Hex  Dec Hex   Dec Hex   Dec Hex");
    for (unsigned i = 0; i < 16; i++) {
        const char last[2] = {char(i + 112), '\0'};
        // names has no separators, so %.3s cuts out one entry: code 17 starts at offset 51, DC1.
        // The last column takes a string because 127 prints as DEL.
        printf("%3u %02x %.3s%4u %02x %.3s%4u %02x %c%4u %02x %c%4u %02x %c%4u %02x %c"
               "%5u %02x %c%5u %02x %s\n",
               i, i, names + 3 * i, i + 16, i + 16, names + 3 * (i + 16),
               i + 32, i + 32, int(i + 32), i + 48, i + 48, int(i + 48),
               i + 64, i + 64, int(i + 64), i + 80, i + 80, int(i + 80),
               i + 96, i + 96, int(i + 96), i + 112, i + 112, i == 15 ? "DEL" : last);
    }
    msg_flush_stdout_terminate_ok();
}
