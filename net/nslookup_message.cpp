// nslookup's DNS messages: the query it sends, the test that a reply
// answers it, and the text of an answer's records.  They work on messages
// in memory, so the fuzz target calls them as nslookup does.
#include "net/nslookup_message.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "messages.h"

namespace {

constexpr size_t QUERY_LIMIT = 504;

uint16_t get16(const unsigned char *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t get32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void nslookup_add_name(std::string *out, const char *name)
{
    *out += *name ? name : ".";
}

// Appends the formatted text whole: out grows by what it measures.
void nslookup_add_format(std::string *out, const char *format, ...) PEL_PRINTF(2, 3);
void nslookup_add_format(std::string *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        const size_t at = out->size();
        out->resize(at + size_t(length));
        // The string keeps a terminator past its end, so length + 1 fits.
        vsnprintf(out->data() + at, size_t(length) + 1, format, args);
    }
    va_end(args);
}

}  // namespace

// A standard query of class IN for name, with recursion desired, written
// to message (NSLOOKUP_MESSAGE_SIZE bytes).  Returns its length, or 0
// when the name cannot be written (an empty or too long label, too long a
// name or message).
size_t nslookup_build_query(unsigned char *message, const char *name, uint16_t id, uint16_t type)
{
    unsigned char *m = message;
    memset(m, 0, 12);
    m[0] = uint8_t(id >> 8);
    m[1] = uint8_t(id);
    m[2] = 0x01;  // RD
    m[5] = 1;     // one question
    size_t at = 12;
    size_t name_bytes = 0;
    while (*name) {
        const char *dot = strchr(name, '.');
        const size_t label = dot ? size_t(dot - name) : strlen(name);
        if (label == 0 || label > 63)
            return 0;
        name_bytes += label + 1;
        if (name_bytes > 254 || at + label + 1 + 5 > QUERY_LIMIT)
            return 0;
        m[at++] = uint8_t(label);
        memcpy(m + at, name, label);
        at += label;
        name += label;
        if (*name == '.')
            name++;
    }
    m[at++] = 0;
    m[at++] = uint8_t(type >> 8);
    m[at++] = uint8_t(type);
    m[at++] = 0;
    m[at++] = ns_c_in;
    return at;
}

// Whether reply answers query: a response with the query's ID whose one
// question is the query's, the name's letters in any case.  Anything else
// (an answer to another name or type, a query sent back) is no answer.
bool nslookup_reply_answers(const unsigned char *query, size_t query_length,
                            const unsigned char *reply, size_t length)
{
    if (length < query_length || !(reply[2] & 0x80) || memcmp(reply, query, 2) != 0 ||
        get16(reply + 4) != 1)
        return false;
    // Label lengths are below 64, so folding letters leaves them apart.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    const size_t type_at = query_length - 4;
    for (size_t i = 12; i < type_at; i++)
        if (lower(reply[i]) != lower(query[i]))
            return false;
    return memcmp(reply + type_at, query + type_at, 4) == 0;
}

// The text of an answer's records, appended to out; false for a parse
// failure.
bool nslookup_format_answer(const unsigned char *msg, size_t length, bool debug, std::string *out)
{
    const unsigned char *end = msg + length;
    if (length < 12)
        return false;
    if (msg[2] & 0x04) {
        if (debug)
            *out += "authoritative answer:\n";
    } else {
        *out += "Non-authoritative answer:\n";
    }
    const unsigned questions = get16(msg + 4);
    const unsigned answers = get16(msg + 6);
    const unsigned char *p = msg + 12;
    char name[NS_MAXDNAME], target[NS_MAXDNAME];
    for (unsigned i = 0; i < questions; i++) {
        const int n = dn_skipname(p, end);
        if (n < 0 || end - p < n + 4)
            return false;
        p += n + 4;
    }
    for (unsigned i = 0; i < answers; i++) {
        int n = dn_expand(msg, end, p, name, sizeof(name));
        if (n < 0 || end - p < n + 10)
            return false;
        p += n;
        const uint16_t type = get16(p);
        const uint16_t rdlength = get16(p + 8);
        p += 10;
        if (end - p < rdlength)
            return false;
        const unsigned char *rd = p;
        const unsigned char *rd_end = p + rdlength;
        p = rd_end;
        char address[INET6_ADDRSTRLEN];
        switch (type) {
        case ns_t_a:
        case ns_t_aaaa: {
            const int family = type == ns_t_a ? AF_INET : AF_INET6;
            if (rdlength != (type == ns_t_a ? 4 : 16))
                return false;
            inet_ntop(family, rd, address, sizeof(address));
            *out += "Name:\t";
            nslookup_add_name(out, name);
            nslookup_add_format(out, "\nAddress: %s\n", address);
            break;
        }
        case ns_t_ns:
        case ns_t_cname:
        case ns_t_ptr: {
            if (dn_expand(msg, end, rd, target, sizeof(target)) != rdlength)
                return false;
            nslookup_add_name(out, name);
            nslookup_add_format(out, "\t%s = %s\n",
                                type == ns_t_ns ? "nameserver"
                                : type == ns_t_cname ? "canonical name" : "name",
                                target);
            break;
        }
        case ns_t_soa: {
            char mail[NS_MAXDNAME];
            if (rdlength < 20)
                return false;
            n = dn_expand(msg, end, rd, target, sizeof(target));
            if (n < 0)
                return false;
            const unsigned char *q = rd + n;
            n = dn_expand(msg, end, q, mail, sizeof(mail));
            if (n < 0 || rd_end - (q + n) != 20)
                return false;
            q += n;
            nslookup_add_name(out, name);
            nslookup_add_format(out,
                                "\n\torigin = %s\n\tmail addr = %s\n\tserial = %lu\n"
                                "\trefresh = %lu\n\tretry = %lu\n\texpire = %lu\n"
                                "\tminimum = %lu\n",
                                target, mail, (unsigned long)get32(q),
                                (unsigned long)get32(q + 4), (unsigned long)get32(q + 8),
                                (unsigned long)get32(q + 12), (unsigned long)get32(q + 16));
            break;
        }
        case ns_t_mx: {
            if (rdlength < 2) {
                msg_print_error("MX record too short");
                return false;
            }
            if (dn_expand(msg, end, rd + 2, target, sizeof(target)) != rdlength - 2)
                return false;
            nslookup_add_name(out, name);
            nslookup_add_format(out, "\tmail exchanger = %d %s\n", get16(rd), target);
            break;
        }
        case ns_t_txt: {
            if (rdlength < 1 || rd[0] >= rdlength)
                return false;
            nslookup_add_name(out, name);
            *out += "\ttext = \"";
            out->append(reinterpret_cast<const char *>(rd + 1), rd[0]);
            *out += "\"\n";
            break;
        }
        case ns_t_srv: {
            if (rdlength < 6)
                return false;
            if (dn_expand(msg, end, rd + 6, target, sizeof(target)) != rdlength - 6)
                return false;
            nslookup_add_name(out, name);
            nslookup_add_format(out, "\tservice = %u %u %u %s\n", get16(rd), get16(rd + 2),
                                get16(rd + 4), target);
            break;
        }
        default:
            break;
        }
    }
    return true;
}
