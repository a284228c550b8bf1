// The FTP passive-reply parser shared by ftpget, ftpput and wget.
#include <gtest/gtest.h>

#include <string>

#include "net/ftp.h"
#include "support.h"

using unit_support::run_capturing;

namespace {

// Feeds FTP server replies to the passive-mode port parser and checks the port it returns, -1 when
// the reply holds none, or the message it dies with. The parser takes a mutable char pointer, so
// each line goes in as a private copy and the table's literals are never handed over. Replies with
// a bad number end through the die path, so that test runs them under run_capturing and compares
// exit code and error text.
int parse(const std::string &line)
{
    std::string copy = line;
    return ftp_passive_port_parse(&copy[0]);
}

TEST(FtpPassive, Replies)
{
    // In a 227 reply the last two numbers are the high and low byte of the port: 195,80 gives 195
    // * 256 + 80 = 50000, and 4,1 gives 1025.
    const struct {
        const char *line;
        int port;
    } cases[] = {
        {"229 Entering Extended Passive Mode (|||50123|)", 50123},
        {"229 Entering Extended Passive Mode (|||0|)", 0},
        {"229 ok (|||65535|)\r\n", 65535},
        {"229 ok (|||0000000000000000000000000000000050123|)", 50123},
        {"227 Entering Passive Mode (10,0,0,1,195,80)", 50000},
        {"227 Entering Passive Mode (10,0,0,1,195,80).\r\n", 50000},
        {"227 Entering Passive Mode 10,0,0,1,4,1\r\n", 1025},
        {"227 Entering Passive Mode 10,0,0,1,0,21\n", 21},
        {"229 no port here", -1},
        {"229 one bar | only", -1},
        {"227 no commas", -1},
        {"227 one,comma", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.line), c.port) << c.line;
}

TEST(FtpPassive, NumbersOutOfRangeEndTheApplet)
{
    const struct {
        const char *line, *err;
    } cases[] = {
        {"229 x (|||65536|)", "pelmora: number 65536 is not in 0..65535 range\n"},
        {"229 x (|||5x|)", "pelmora: invalid number '5x'\n"},
        {"229 x (|||00000000000000000065536|)",
         "pelmora: number 00000000000000000065536 is not in 0..65535 range\n"},
        {"227 x (10,0,0,1,256,1)", "pelmora: number 256 is not in 0..255 range\n"},
        {"227 x (10,0,0,1,1,-1)", "pelmora: invalid number '-1'\n"},
    };
    for (const auto &c : cases) {
        // The parsed value is dropped because the call is expected to die before returning one.
        const auto outcome = run_capturing([&] { parse(c.line); });
        EXPECT_EQ(outcome.code, 1) << c.line;
        EXPECT_EQ(outcome.err, c.err) << c.line;
    }
}

}  // namespace
