// The Telnet protocol's command and option bytes, shared by the client
// and the server.
#pragma once

namespace telnet_proto {

constexpr unsigned char IAC = 255;
constexpr unsigned char DONT = 254;
constexpr unsigned char DO = 253;
constexpr unsigned char WONT = 252;
constexpr unsigned char WILL = 251;
constexpr unsigned char SB = 250;
constexpr unsigned char AYT = 246;
constexpr unsigned char NOP = 241;
constexpr unsigned char SE = 240;

constexpr unsigned char OPTION_ECHO = 1;
constexpr unsigned char OPTION_SGA = 3;
constexpr unsigned char OPTION_TTYPE = 24;
constexpr unsigned char OPTION_NAWS = 31;
constexpr unsigned char OPTION_NEW_ENVIRON = 39;

}  // namespace telnet_proto
