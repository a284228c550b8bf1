// nslookup's DNS messages: the query it sends, the test that a reply
// answers it, and the text of an answer's records (nslookup_message.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The size of a query buffer and of the largest reply nslookup reads.
constexpr size_t NSLOOKUP_MESSAGE_SIZE = 512;

size_t nslookup_build_query(unsigned char *message, const char *name, uint16_t id, uint16_t type);

bool nslookup_reply_answers(const unsigned char *query, size_t query_length,
                            const unsigned char *reply, size_t length);

bool nslookup_format_answer(const unsigned char *msg, size_t length, bool debug, std::string *out);
