// I2C tools: i2cget, i2cset, i2cdump, i2cdetect and i2ctransfer, over the
// kernel's i2c-dev character devices (/dev/i2c-N).
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "wrappers.h"

namespace {

// ---- the i2c-dev interface ---------------------------------------------------
// Plain request numbers (no size or direction encoded), the same on every
// architecture; the records follow the machine's own pointer and int sizes.

constexpr unsigned long I2C_SLAVE = 0x0703;
// Does the same as I2C_SLAVE, but also takes an address that a kernel driver already holds, which
// I2C_SLAVE refuses with EBUSY.
constexpr unsigned long I2C_SLAVE_FORCE = 0x0706;
constexpr unsigned long I2C_FUNCS = 0x0705;
constexpr unsigned long I2C_RDWR = 0x0707;
constexpr unsigned long I2C_PEC = 0x0708;
constexpr unsigned long I2C_SMBUS = 0x0720;

constexpr uint8_t SMBUS_WRITE = 0, SMBUS_READ = 1;
// These are the kernel's transfer sizes, a separate numbering from the MODE_ values below. The two
// agree for 1, 2, 3 and 5 but not for I2C blocks, which are 6 here and 8 there, so a mode must not
// be passed on as a size.
constexpr uint32_t SMBUS_QUICK = 0, SMBUS_BYTE = 1, SMBUS_BYTE_DATA = 2, SMBUS_WORD_DATA = 3,
                   SMBUS_BLOCK_DATA = 5, SMBUS_I2C_BLOCK_DATA = 6;
constexpr unsigned SMBUS_BLOCK_MAX = 32;

// The transfer's data: a byte, a word, or a count byte and up to 32 bytes
// (one spare for PEC).
union SmbusData {
    // All members share one buffer, so the transfer size decides which of them is meaningful after
    // a read.
    uint8_t byte;
    uint16_t word;
    uint8_t block[SMBUS_BLOCK_MAX + 2];
};
// The argument of I2C_SMBUS. The kernel reads it by layout, so the order and width of the fields
// must stay as they are; the compiler's padding after command aligns size.
struct SmbusRequest {
    uint8_t read_write;
    uint8_t command;
    uint32_t size;
    // May be null where the transfer carries no data of its own, as for a quick command or a sent
    // byte.
    SmbusData *data;
};

constexpr uint16_t I2C_MSG_READ = 0x0001;
// The kernel's own limit for one I2C_RDWR call; it also sizes the arrays in TransferMessages.
constexpr unsigned I2C_RDWR_MAX_MESSAGES = 42;
// One segment of a combined transfer. It names its own chip, so I2C_RDWR does not depend on the
// address set on the descriptor.
struct I2cMessage {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    // Source of the bytes for a write, destination for a read; it must have room for len bytes.
    uint8_t *buf;
};
struct I2cRdwrRequest {
    I2cMessage *msgs;
    uint32_t nmsgs;
};

#if defined(__arm__)
// A changed field would still compile but make the kernel read the wrong bytes. With 32-bit
// pointers a request is 1 + 1 + 2 padding + 4 + 4 = 12 bytes, and a message is 2 + 2 + 2 + 2
// padding + 4 = 12.
static_assert(sizeof(SmbusData) == 34 && sizeof(SmbusRequest) == 12 && sizeof(I2cMessage) == 12 &&
                  sizeof(I2cRdwrRequest) == 8,
              "i2c-dev records on 32-bit ARM");
#endif

// Functionality bits.
constexpr uint32_t FUNC_I2C = 0x1;
constexpr uint32_t FUNC_PEC = 0x8;
constexpr uint32_t FUNC_QUICK = 0x10000;
constexpr uint32_t FUNC_READ_BYTE = 0x20000;       // receive byte
constexpr uint32_t FUNC_WRITE_BYTE = 0x40000;      // send byte
constexpr uint32_t FUNC_READ_BYTE_DATA = 0x80000;
constexpr uint32_t FUNC_WRITE_BYTE_DATA = 0x100000;
constexpr uint32_t FUNC_READ_WORD_DATA = 0x200000;
constexpr uint32_t FUNC_WRITE_WORD_DATA = 0x400000;
constexpr uint32_t FUNC_READ_BLOCK_DATA = 0x1000000;
constexpr uint32_t FUNC_WRITE_BLOCK_DATA = 0x2000000;
constexpr uint32_t FUNC_READ_I2C_BLOCK = 0x4000000;
constexpr uint32_t FUNC_WRITE_I2C_BLOCK = 0x8000000;
// The OR of the six byte, byte data and word data bits, 0x20000 up to 0x400000. Quick command and
// block transfers are not part of it, so an adapter offering just those does not count as SMBus in
// list_adapters.
constexpr uint32_t FUNC_SMBUS_ANY = 0x7E0000;

struct I2cFunctionality {
    uint32_t bit;
    const char *name;
};
// The table's order is the order in which i2cdetect prints its yes/no lines. The bits repeat the
// FUNC_ values above, so a change to one must be made in both.
constexpr I2cFunctionality I2cFunctionalityNames[] = {
    {0x1, "I2C"},
    {0x10000, "SMBus quick command"},
    {0x40000, "SMBus send byte"},
    {0x20000, "SMBus receive byte"},
    {0x100000, "SMBus write byte"},
    {0x80000, "SMBus read byte"},
    {0x400000, "SMBus write word"},
    {0x200000, "SMBus read word"},
    {0x800000, "SMBus process call"},
    {0x2000000, "SMBus block write"},
    {0x1000000, "SMBus block read"},
    {0x8000, "SMBus block process call"},
    {0x8, "SMBus PEC"},
    {0x8000000, "I2C block write"},
    {0x4000000, "I2C block read"},
};

// The applets' access modes.
enum : int {
    MODE_BYTE = 1,        // send or receive byte
    MODE_BYTE_DATA = 2,
    MODE_WORD_DATA = 3,
    MODE_BLOCK_DATA = 5,  // SMBus block
    // Differs from SMBUS_I2C_BLOCK_DATA (6); the applets translate the mode when they call the
    // block helpers.
    MODE_I2C_BLOCK = 8,
};

// ---- shared helpers ---------------------------------------------------------------

int i2c_parse_bus(const char *text)
{
    // The upper limit also keeps the device path short: /dev/i2c-1048575 is 16 characters, well
    // within the 32 that i2c_open_bus sets aside.
    return int(num_parse_u32_range_or_die(text, 0, 0xFFFFF));
}

// Parsed in base 16, so 50 means 0x50. The range leaves out both ends of the 7-bit address space,
// and the result fits a byte without loss.
uint8_t i2c_parse_chip(const char *text)
{
    return uint8_t(num_parse_u32_base_range_or_die(text, 16, 0x03, 0x77));
}

// Returns an open descriptor that the caller owns, or ends the program. The applets put it in a
// BusHandle at once.
int i2c_open_bus(int bus)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/i2c-%d", bus);
    int fd = open(path, O_RDWR);
    if (fd < 0 && errno == ENOENT) {
        // Index 8 is the dash, so /dev/i2c-1 becomes /dev/i2c/1, the other layout of the device
        // nodes. This is tried just for ENOENT, so that a permission error on the first path is
        // reported as it is.
        path[8] = '/';
        fd = open(path, O_RDWR);
    }
    if (fd < 0)
        msg_die_errno("can't open '%s'", path);
    return fd;
}

// Closes the bus on every way out of an applet.
struct BusHandle {
    // -1 means nothing to close. A handle must not be copied, since both copies would close the
    // same descriptor.
    int fd = -1;
    ~BusHandle()
    {
        if (fd >= 0)
            close(fd);
    }
};

uint32_t i2c_get_functionality(int fd)
{
    // The kernel stores an unsigned long here, so a uint32_t would be overrun on 64-bit machines.
    // The bits tested in this file all lie in the low 32, which makes the narrowing harmless.
    unsigned long funcs = 0;
    if (ioctl(fd, I2C_FUNCS, &funcs) < 0)
        msg_die("can't get adapter functionality matrix");
    return uint32_t(funcs);
}

// The address is kept as state of the open descriptor: later i2c_smbus_access calls go to this
// chip without naming it, so this must come before them.
void i2c_set_address(int fd, int address, bool force)
{
    if (ioctl(fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, static_cast<unsigned long>(address)) < 0)
        msg_die("can't set address to 0x%02x", address);
}

// Also state of the descriptor. It stays on for all later SMBus transfers until it is switched
// off, which is why i2cset calls this twice.
void i2c_set_pec(int fd, bool on)
{
    if (ioctl(fd, I2C_PEC, static_cast<unsigned long>(on)) < 0)
        msg_die("can't set PEC");
}

// The last step of a capability check: missing is the name of the absent function, or null when
// the mode can be served. Lack of PEC merely warns. An adapter with plain I2C passes as well,
// because the kernel can then build the SMBus messages, checksum included, itself.
void i2c_check_pec_and_capability(uint32_t funcs, bool pec, const char *missing)
{
    if (pec && !(funcs & (FUNC_PEC | FUNC_I2C)))
        msg_print_error("warning: adapter does not support PEC");
    if (missing)
        msg_die("adapter has no %s capability", missing);
}

// Checks that the adapter can perform the reads of a mode before the chip is touched. A data
// address of -1 says that there is none.
void i2c_check_read_functionality(int fd, int mode, int data_address, bool pec)
{
    const uint32_t funcs = i2c_get_functionality(fd);
    const char *missing = nullptr;
    switch (mode) {
    case MODE_BYTE:
        if (!(funcs & FUNC_READ_BYTE))
            missing = "SMBus receive byte";
        else if (data_address >= 0 && !(funcs & FUNC_WRITE_BYTE))
            missing = "SMBus send byte";
        break;
    case MODE_BYTE_DATA:
        if (!(funcs & FUNC_READ_BYTE_DATA))
            missing = "SMBus read byte";
        break;
    case MODE_WORD_DATA:
        if (!(funcs & FUNC_READ_WORD_DATA))
            missing = "SMBus read word";
        break;
    case MODE_BLOCK_DATA:
        if (!(funcs & FUNC_READ_BLOCK_DATA))
            missing = "SMBus block read";
        break;
    case MODE_I2C_BLOCK:
        if (!(funcs & FUNC_READ_I2C_BLOCK))
            missing = "I2C block read";
        break;
    default:
        msg_die("internal error");
    }
    i2c_check_pec_and_capability(funcs, pec, missing);
}

// Returns on a yes and ends the program otherwise. The prompt goes to stderr, so that redirected
// output holds data alone.
void i2c_ask_continue()
{
    fputs("Continue? [y/N] ", stderr);
    fflush(stderr);
    if (!read_yes_no_answer_stdin())
        msg_die("aborting");
}

// Warns about the planned access and asks before going on. Callers without a particular chip or
// register pass -1 for them and false for pec, which leaves just the general warning and the
// question.
void i2c_confirm(int chip, int mode, int data_address, bool pec)
{
    msg_print_error("WARNING! This program can confuse your I2C bus");
    if (pec) {
        // Chips at 0x50 to 0x57 are typically EEPROMs, which take the extra checksum byte of a
        // write as one more byte to store.
        if (chip >= 0x50 && chip <= 0x57)
            msg_die("this is I2C not smbus - using PEC on I2C devices may result in data loss, "
                    "aborting");
        // A sent byte with PEC goes out as address, byte, checksum. That is the same shape as
        // address, register, value, so a chip that doesn't know PEC may store the checksum in the
        // register.
        if (mode == MODE_BYTE && data_address >= 0)
            msg_print_error("WARNING! May interpret a write byte command with PEC as a write "
                            "byte data command");
        msg_print_error("PEC checking enabled");
    }
    i2c_ask_continue();
}

// The one path for SMBus transfers in this file. It gives a negative value on failure, with errno
// from ioctl; on a read the kernel fills in data, which must outlive the call.
int i2c_smbus_access(int fd, uint8_t read_write, uint8_t command, uint32_t size, SmbusData *data)
{
    SmbusRequest request{read_write, command, size, data};
    return ioctl(fd, I2C_SMBUS, &request);
}

// Reads from wherever the chip's own pointer stands. The int result keeps a failure (-1) apart
// from a valid 0xFF.
int i2c_read_byte(int fd)
{
    SmbusData data{};
    if (i2c_smbus_access(fd, SMBUS_READ, 0, SMBUS_BYTE, &data) < 0)
        return -1;
    return data.byte;
}

int i2c_write_byte(int fd, uint8_t value)
{
    // For a sent byte the value travels in the command field, hence no data record.
    return i2c_smbus_access(fd, SMBUS_WRITE, value, SMBUS_BYTE, nullptr);
}

int i2c_read_byte_data(int fd, uint8_t reg)
{
    SmbusData data{};
    if (i2c_smbus_access(fd, SMBUS_READ, reg, SMBUS_BYTE_DATA, &data) < 0)
        return -1;
    return data.byte;
}

// Returns 0 to 0xFFFF, or -1. SMBus sends the low byte first, so a chip holding 0x34 at reg and
// 0x12 at reg + 1 typically gives 0x1234; i2cdump splits words on that basis.
int i2c_read_word_data(int fd, uint8_t reg)
{
    SmbusData data{};
    if (i2c_smbus_access(fd, SMBUS_READ, reg, SMBUS_WORD_DATA, &data) < 0)
        return -1;
    return data.word;
}

int i2c_write_byte_data(int fd, uint8_t reg, uint8_t value)
{
    SmbusData data{};
    data.byte = value;
    return i2c_smbus_access(fd, SMBUS_WRITE, reg, SMBUS_BYTE_DATA, &data);
}

// The kernel sends the low byte of value first, matching the order that i2c_read_word_data takes.
int i2c_write_word_data(int fd, uint8_t reg, uint16_t value)
{
    SmbusData data{};
    data.word = value;
    return i2c_smbus_access(fd, SMBUS_WRITE, reg, SMBUS_WORD_DATA, &data);
}

// A block write (size SMBUS_BLOCK_DATA or SMBUS_I2C_BLOCK_DATA) of count
// bytes, at most 32.
int i2c_write_block(int fd, uint8_t reg, uint32_t size, const uint8_t *bytes, unsigned count)
{
    SmbusData data{};
    // The count comes first and the data start at index 1. There is no check here: the caller must
    // keep count within 32, as i2cset does before it collects the bytes.
    data.block[0] = uint8_t(count);
    memcpy(data.block + 1, bytes, count);
    return i2c_smbus_access(fd, SMBUS_WRITE, reg, size, &data);
}

// A block read into out (32 bytes of room): the number of bytes read, or
// a negative value.
int i2c_read_block(int fd, uint8_t reg, uint32_t size, uint8_t *out)
{
    SmbusData data{};
    // An I2C block read has no length of its own on the wire, so the reader must ask for one, here
    // the full 32. For an SMBus block the chip sends the count itself.
    if (size == SMBUS_I2C_BLOCK_DATA)
        data.block[0] = SMBUS_BLOCK_MAX;
    int r = i2c_smbus_access(fd, SMBUS_READ, reg, size, &data);
    if (r < 0)
        return r;
    // The count may come from the chip, so it is cut to 32 before it governs a copy into the
    // caller's buffer. A result of 0 is possible, and callers must deal with it.
    unsigned n = data.block[0] > SMBUS_BLOCK_MAX ? SMBUS_BLOCK_MAX : data.block[0];
    memcpy(out, data.block + 1, n);
    return int(n);
}

// The mode letter's PEC flag: a second character 'p'; anything longer or
// else is not a mode.
bool mode_text_ok(const char *text, bool *pec)
{
    *pec = false;
    // The tests run left to right so that no character after the terminator is read. b and bp
    // pass; an empty text, bx and bpp do not. Whether the letter itself is a mode is left to the
    // caller's switch.
    if (!text[0])
        return false;
    if (!text[1])
        return true;
    if (text[1] == 'p' && !text[2]) {
        *pec = true;
        return true;
    }
    return false;
}

[[noreturn]] void invalid_mode_usage()
{
    msg_print_error("invalid mode");
    applet_print_usage_exit();
}

}  // namespace

// ---- i2cget -------------------------------------------------------------------------

int i2cget_applet(int /*argc*/, char **argv)
{
    // The literal holds a second part behind an embedded zero byte. It is a constexpr array so
    // that opt_bit can work out the flag bits at compile time.
    static constexpr char OPTIONS[] = "^fy" "\0" "-2:?4";
    enum : OptionMask { OPT_FORCE = opt_bit(OPTIONS, 'f'), OPT_YES = opt_bit(OPTIONS, 'y') };
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;

    // argv[0] and argv[1] are used without a null test, so at least two operands must be present
    // by now; the later ones are optional.
    const int bus = i2c_parse_bus(argv[0]);
    const uint8_t chip = i2c_parse_chip(argv[1]);
    int data_address = -1;
    int mode = MODE_BYTE;
    bool pec = false;
    if (argv[2]) {
        // With a data address the default changes from receive byte to byte data. Mode c goes back
        // to MODE_BYTE but keeps the address, which is then sent ahead of the read.
        data_address = int(num_parse_u32_base_range_or_die(argv[2], 16, 0, 0xFF));
        mode = MODE_BYTE_DATA;
        if (argv[3]) {
            if (!mode_text_ok(argv[3], &pec))
                invalid_mode_usage();
            switch (argv[3][0]) {
            case 'b': mode = MODE_BYTE_DATA; break;
            case 'c': mode = MODE_BYTE; break;
            case 'w': mode = MODE_WORD_DATA; break;
            default: invalid_mode_usage();
            }
        }
    }

    BusHandle bus_fd;
    bus_fd.fd = i2c_open_bus(bus);
    const int fd = bus_fd.fd;
    // The order matters: capabilities are checked first, then the address is claimed, then the
    // user is asked, and PEC goes on just before the transfer.
    i2c_check_read_functionality(fd, mode, data_address, pec);
    i2c_set_address(fd, chip, opts & OPT_FORCE);
    if (!(opts & OPT_YES))
        i2c_confirm(chip, mode, data_address, pec);
    if (pec)
        i2c_set_pec(fd, true);

    int value;
    switch (mode) {
    case MODE_BYTE:
        // A failed pointer write is reported but doesn't stop the read, which then returns the
        // byte at the chip's current position.
        if (data_address >= 0 && i2c_write_byte(fd, uint8_t(data_address)) < 0)
            msg_print_error("warning - write failed");
        value = i2c_read_byte(fd);
        break;
    case MODE_WORD_DATA:
        value = i2c_read_word_data(fd, uint8_t(data_address));
        break;
    default:
        value = i2c_read_byte_data(fd, uint8_t(data_address));
        break;
    }
    // close can change errno, so the read's error is kept for the message below.
    const int saved = errno;
    close(bus_fd.fd);
    // Without this, the BusHandle destructor would close the same number a second time.
    bus_fd.fd = -1;
    if (value < 0) {
        errno = saved;
        msg_die_errno("read failed");
    }
    printf("0x%0*x\n", mode == MODE_WORD_DATA ? 4 : 2, value);
    return 0;
}

// ---- i2cset -------------------------------------------------------------------------

int i2cset_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^fym:r" "\0" "-3";
    enum : OptionMask {
        OPT_FORCE = opt_bit(OPTIONS, 'f'),
        OPT_YES = opt_bit(OPTIONS, 'y'),
        OPT_MASK = opt_bit(OPTIONS, 'm'),
        OPT_READBACK = opt_bit(OPTIONS, 'r'),
    };
    char *mask_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &mask_text);
    argv += optind;
    // The mode is the last operand, so its position depends on how many there are.
    int operands = 0;
    while (argv[operands])
        operands++;

    const int bus = i2c_parse_bus(argv[0]);
    const uint8_t chip = i2c_parse_chip(argv[1]);
    const uint8_t data_address = uint8_t(num_parse_u32_base_range_or_die(argv[2], 16, 0, 0xFF));

    int mode = MODE_BYTE;
    bool pec = false;
    // A fourth operand alone is a value unless it starts with c. So "1 50 10 0x20" writes a byte
    // to register 0x10, "1 50 10 c" sends 0x10 by itself, and "1 50 10 1 2 3 i" has seven operands
    // and writes a block of three bytes. With three operands the mode stays MODE_BYTE.
    if (operands > 3 && (operands > 4 || argv[3][0] == 'c')) {
        const char *text = argv[operands - 1];
        if (!mode_text_ok(text, &pec))
            invalid_mode_usage();
        switch (text[0]) {
        case 'b': mode = MODE_BYTE_DATA; break;
        case 'c': mode = MODE_BYTE; break;
        case 'i': mode = MODE_I2C_BLOCK; break;
        case 's': mode = MODE_BLOCK_DATA; break;
        case 'w': mode = MODE_WORD_DATA; break;
        default: invalid_mode_usage();
        }
        // A byte or word write takes one value, a byte none.
        const int values = operands - 4;
        // Operands less bus, chip, data address and mode leave the values. Surplus ones are
        // refused rather than dropped. Blocks are not limited here but further down.
        if ((mode == MODE_BYTE && values != 0) ||
            ((mode == MODE_BYTE_DATA || mode == MODE_WORD_DATA) && values != 1))
            applet_print_usage_exit();
        if (mode == MODE_I2C_BLOCK && pec)
            msg_die("PEC not supported for I2C block writes");
    } else if (operands == 4) {
        mode = MODE_BYTE_DATA;
    }
    const bool block = mode == MODE_BLOCK_DATA || mode == MODE_I2C_BLOCK;
    // The mask step merges a single old value with a single new one, so it has no meaning for a
    // series of bytes.
    if (block && (opts & OPT_MASK))
        msg_die("mask not supported for block writes");

    // In byte mode nothing below replaces this: the data address is itself the byte that is sent.
    int value = data_address;
    uint8_t bytes[SMBUS_BLOCK_MAX];
    unsigned count = 0;
    if (block) {
        // Every operand between the data address and the mode is a byte;
        // the transfer holds at most 32 of them.
        if (operands - 4 > int(SMBUS_BLOCK_MAX))
            msg_die("too many block bytes, max: %u", SMBUS_BLOCK_MAX);
        for (int i = 3; i < operands - 1; i++)
            bytes[count++] = uint8_t(num_parse_u32_base_range_or_die(argv[i], 0, 0, 0xFF));
    } else if (mode == MODE_BYTE_DATA) {
        value = int(num_parse_u32_base_range_or_die(argv[3], 0, 0, 0xFF));
    } else if (mode == MODE_WORD_DATA) {
        value = int(num_parse_u32_base_range_or_die(argv[3], 0, 0, 0xFFFF));
    }
    int mask = 0;
    if (opts & OPT_MASK)
        mask = int(num_parse_u32_base_range_or_die(mask_text, 0, 0,
                                                   mode == MODE_WORD_DATA ? 0xFFFF : 0xFF));
    // Hex digits for printing, used by the messages about the mask and the readback.
    const int width = mode == MODE_WORD_DATA ? 4 : 2;

    BusHandle bus_fd;
    bus_fd.fd = i2c_open_bus(bus);
    const int fd = bus_fd.fd;
    // This checks the write bits; i2c_check_read_functionality covers reads alone.
    const uint32_t funcs = i2c_get_functionality(fd);
    const char *missing = nullptr;
    switch (mode) {
    case MODE_BYTE:
        if (!(funcs & FUNC_WRITE_BYTE))
            missing = "SMBus send byte";
        break;
    case MODE_BYTE_DATA:
        if (!(funcs & FUNC_WRITE_BYTE_DATA))
            missing = "SMBus write byte";
        break;
    case MODE_WORD_DATA:
        if (!(funcs & FUNC_WRITE_WORD_DATA))
            missing = "SMBus write word";
        break;
    case MODE_BLOCK_DATA:
        if (!(funcs & FUNC_WRITE_BLOCK_DATA))
            missing = "SMBus block write";
        break;
    default:
        if (!(funcs & FUNC_WRITE_I2C_BLOCK))
            missing = "I2C block write";
        break;
    }
    i2c_check_pec_and_capability(funcs, pec, missing);
    i2c_set_address(fd, chip, opts & OPT_FORCE);
    if (!(opts & OPT_YES))
        i2c_confirm(chip, mode, data_address, pec);

    // Read, merge, then write, so that bits outside the mask keep their old state. The read
    // happens before PEC is switched on.
    if (opts & OPT_MASK) {
        int old;
        if (mode == MODE_BYTE)
            old = i2c_read_byte(fd);
        else if (mode == MODE_WORD_DATA)
            old = i2c_read_word_data(fd, data_address);
        else
            old = i2c_read_byte_data(fd, data_address);
        // Must come before the merge, since -1 has all bits set and would be written as ones
        // outside the mask.
        if (old < 0)
            msg_die("can't read old value");
        // Value 0x05, mask 0x0F and old 0xA3 give 0x05 | 0xA0 = 0xA5. The high bits that ~mask
        // sets do no harm, as old has none there.
        value = (value & mask) | (old & ~mask);
        if (!(opts & OPT_YES)) {
            msg_print_error("old value 0x%0*x, write mask 0x%0*x, will write 0x%0*x to register "
                            "0x%02x",
                            width, old, width, mask, width, value, data_address);
            // A second question, because the final value was not known when i2c_confirm asked the
            // first one.
            i2c_ask_continue();
        }
    }

    if (pec)
        i2c_set_pec(fd, true);
    int r;
    switch (mode) {
    case MODE_BYTE:
        r = i2c_write_byte(fd, uint8_t(value));
        break;
    case MODE_WORD_DATA:
        r = i2c_write_word_data(fd, data_address, uint16_t(value));
        break;
    case MODE_BLOCK_DATA:
        r = i2c_write_block(fd, data_address, SMBUS_BLOCK_DATA, bytes, count);
        break;
    case MODE_I2C_BLOCK:
        r = i2c_write_block(fd, data_address, SMBUS_I2C_BLOCK_DATA, bytes, count);
        break;
    default:
        r = i2c_write_byte_data(fd, data_address, uint8_t(value));
        break;
    }
    if (r < 0)
        msg_die("write failed");
    // PEC covers the write alone; the readback below goes without it, as the read for the mask
    // did.
    if (pec)
        i2c_set_pec(fd, false);

    // The readback is a report: neither a failed read nor a mismatch changes the exit status of 0.
    if (opts & OPT_READBACK) {
        int back;
        if (mode == MODE_BYTE)
            back = i2c_read_byte(fd);
        else if (mode == MODE_WORD_DATA)
            back = i2c_read_word_data(fd, data_address);
        else
            back = i2c_read_byte_data(fd, data_address);
        if (back < 0)
            puts("Warning - readback failed");
        else if (back == value)
            printf("Value 0x%0*x written, readback matched\n", width, value);
        else
            printf("Warning - data mismatch - wrote 0x%0*x, read back 0x%0*x\n", width, value,
                   width, back);
    }
    return 0;
}

// ---- i2cdump ------------------------------------------------------------------------

namespace {

// The text column's character for a cell: X for a failed read, a dot for 0x00 and 0xFF, the
// character itself for printable ASCII, and ? for the rest. The caller handles -2, which would
// otherwise show as X.
char dump_char(int value)
{
    if (value < 0)
        return 'X';
    if (value == 0x00 || value == 0xFF)
        return '.';
    if (value >= 0x20 && value <= 0x7E)
        return char(value);
    return '?';
}

}  // namespace

int i2cdump_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^fyr:" "\0" "-2:?3";
    enum : OptionMask {
        OPT_FORCE = opt_bit(OPTIONS, 'f'),
        OPT_YES = opt_bit(OPTIONS, 'y'),
        OPT_RANGE = opt_bit(OPTIONS, 'r'),
    };
    char *range = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &range);
    argv += optind;

    const int bus = i2c_parse_bus(argv[0]);
    const uint8_t chip = i2c_parse_chip(argv[1]);
    int mode = MODE_BYTE_DATA;
    // W selects the same word reads as w but another layout: eight full words per row, with one
    // read for each register number instead of one for each pair.
    bool words_by_eight = false;  // 'W'
    bool pec = false;
    if (argv[2]) {
        if (!mode_text_ok(argv[2], &pec))
            msg_die("invalid mode");
        switch (argv[2][0]) {
        case 'b': mode = MODE_BYTE_DATA; break;
        case 'c': mode = MODE_BYTE; break;
        case 'w': mode = MODE_WORD_DATA; break;
        case 'W': mode = MODE_WORD_DATA; words_by_eight = true; break;
        case 'i': mode = MODE_I2C_BLOCK; break;
        case 's': mode = MODE_BLOCK_DATA; break;
        default: msg_die("invalid mode");
        }
        if (pec && (words_by_eight || mode == MODE_I2C_BLOCK))
            msg_die("pec not supported for -W and -i");
    }

    unsigned first = 0, last = 0xFF;
    if (opts & OPT_RANGE) {
        char *dash = strchr(range, '-');
        // Needs text before the dash. The argument is then cut in two in place: 0x10-0x1f becomes
        // 0x10 and 0x1f.
        if (!dash || dash == range)
            msg_die("invalid range");
        *dash = '\0';
        first = num_parse_u32_base_range_or_die(range, 0, 0, 0xFF);
        // The first value is the lower limit here, so a reversed range such as 0x20-0x10 is
        // refused and the loops can rely on first <= last.
        last = num_parse_u32_base_range_or_die(dash + 1, 0, first, 0xFF);
        if (mode == MODE_BLOCK_DATA || mode == MODE_I2C_BLOCK ||
            (words_by_eight && ((first & 1) || !(last & 1))))
            msg_die("range not compatible with selected mode");
    }

    BusHandle bus_fd;
    bus_fd.fd = i2c_open_bus(bus);
    const int fd = bus_fd.fd;
    i2c_check_read_functionality(fd, mode, -1, pec);
    i2c_set_address(fd, chip, opts & OPT_FORCE);
    if (pec)
        i2c_set_pec(fd, true);
    if (!(opts & OPT_YES))
        i2c_confirm(chip, mode, -1, pec);

    // The extra 32 bytes absorb the last I2C block read: one that starts at offset 255 may still
    // deliver 32 bytes, ending at index 286 of 288.
    uint8_t block[256 + SMBUS_BLOCK_MAX] = {};
    unsigned block_length = 256;
    if (mode == MODE_BLOCK_DATA) {
        int r = i2c_read_block(fd, 0, SMBUS_BLOCK_DATA, block);
        if (r <= 0)
            msg_die("block read failed: %d", r);
        // An SMBus block is a single transfer of 1 to 32 bytes; the row loop uses this length to
        // stop early.
        block_length = unsigned(r);
    } else if (mode == MODE_I2C_BLOCK) {
        for (unsigned offset = 0; offset < 256;) {
            int r = i2c_read_block(fd, uint8_t(offset), SMBUS_I2C_BLOCK_DATA, block + offset);
            // Zero must end the program too: the offset would not move and the loop would not
            // finish.
            if (r <= 0)
                msg_die("block read failed: %d", r);
            // Moves on by what actually arrived, so a short read is continued from the next
            // missing register.
            offset += unsigned(r);
        }
    } else if (mode == MODE_BYTE) {
        // Sets the chip's pointer to the first register once. The reads below name no register and
        // rely on the chip stepping by itself, so they must run in ascending order without extra
        // reads in between.
        if (i2c_write_byte(fd, uint8_t(first)) < 0)
            msg_die_errno("write start address");
    }

    if (words_by_eight) {
        puts("     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f");
        // Rounds down to a multiple of 8, so columns match the heading; cells outside the range
        // are filled with blanks. As last is at most 0xFF, row ends at 0x100 at the latest and
        // cannot wrap.
        for (unsigned row = first & ~7u; row <= last; row += 8) {
            printf("%02x: ", row);
            for (unsigned reg = row; reg < row + 8; reg++) {
                if (reg < first || reg > last) {
                    fputs("     ", stdout);
                    continue;
                }
                // Shows the cells so far before a bus access that may be slow or hang.
                fflush(stdout);
                int word = i2c_read_word_data(fd, uint8_t(reg));
                if (word < 0)
                    fputs("XXXX ", stdout);
                else
                    printf("%04x ", word);
            }
            putchar('\n');
        }
        return 0;
    }

    puts("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef");
    // A range from 0x13 starts with row 0x10 and leaves three blank cells, 0x10 to 0x12.
    for (unsigned row = first & ~15u; row <= last; row += 16) {
        if (mode == MODE_BLOCK_DATA && row >= block_length)
            break;
        printf("%02x: ", row);
        // Kept for the text column, which is printed after the hex cells: 0 to 255 for a byte, -1
        // for a failed read and -2 for outside the range.
        int cells[16];
        int high = -1;  // the word mode's high byte, for the next cell
        for (unsigned i = 0; i < 16; i++) {
            const unsigned reg = row + i;
            if (reg < first || reg > last) {
                cells[i] = -2;
                fputs("   ", stdout);
                continue;
            }
            int value;
            if (mode == MODE_WORD_DATA) {
                // One word read serves two cells. An even register reads its word, shows the low
                // byte and leaves the high byte for the next cell, so 0x1234 prints as 34 12. If
                // the range starts on an odd register, the word below is read and just its high
                // byte shown: from 0x13, the word at 0x12.
                if (!(reg & 1) || reg == first) {
                    fflush(stdout);
                    int word = i2c_read_word_data(fd, uint8_t(reg & ~1u));
                    // A failed word marks both of its cells with XX.
                    high = word < 0 ? -1 : word >> 8;
                    value = word < 0 ? -1 : word & 0xFF;
                    if (reg & 1)
                        value = high;
                } else {
                    // The word was read by the even cell just before, which is in the same row and
                    // in the range, so high has been set.
                    value = high;
                }
            } else if (mode == MODE_BYTE_DATA) {
                fflush(stdout);
                value = i2c_read_byte_data(fd, uint8_t(reg));
            } else if (mode == MODE_BYTE) {
                fflush(stdout);
                value = i2c_read_byte(fd);
            } else {
                value = block[reg];
            }
            cells[i] = value;
            if (value < 0)
                fputs("XX ", stdout);
            else
                printf("%02x ", value);
        }
        fputs("   ", stdout);
        for (int value : cells)
            putchar(value == -2 ? ' ' : dump_char(value));
        putchar('\n');
    }
    return 0;
}

// ---- i2cdetect ----------------------------------------------------------------------

namespace {

// The first line of a file (at most 127 characters), or false.
bool read_first_line(const char *path, char *out, size_t size)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    // An empty file counts as a failure, since fgets returns null at once.
    bool ok = fgets(out, int(size), f) != nullptr;
    fclose(f);
    if (ok)
        out[strcspn(out, "\n")] = '\0';
    return ok;
}

// Looks for the adapter's name in three places, stopping at the first that gives a line: the entry
// itself, its device directory, then an i2c- directory below that. On false, out may not hold a
// usable string.
bool adapter_name(const char *dir, const char *entry, char *out, size_t size)
{
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s/name", dir, entry);
    if (read_first_line(path, out, size))
        return true;
    snprintf(path, sizeof(path), "%s/%s/device/name", dir, entry);
    if (read_first_line(path, out, size))
        return true;
    snprintf(path, sizeof(path), "%s/%s/device", dir, entry);
    DIR *d = opendir(path);
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "i2c-", 4) == 0) {
            snprintf(path, sizeof(path), "%s/%s/device/%s/name", dir, entry, e->d_name);
            found = read_first_line(path, out, size);
            // The first i2c- entry settles it, whether or not its name could be read; leaving by
            // break lets closedir run.
            break;
        }
    }
    closedir(d);
    return found;
}

void list_adapters()
{
    static const char dir[] = "/sys/class/i2c-dev";
    // kind below is an index into this table, so the order of the rows is fixed.
    static const char *const kinds[][2] = {
        {"dummy", "Dummy bus"}, {"isa", "ISA bus"}, {"i2c", "I2C adapter"},
        {"smbus", "SMBus adapter"}};
    DIR *d = opendir(dir);
    if (!d)
        msg_die_errno("can't open '%s'", dir);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int bus;
        char tail;
        // tail catches anything after the number: i2c-3 gives one conversion and passes, i2c-3x
        // gives two and is skipped.
        if (sscanf(e->d_name, "i2c-%d%c", &bus, &tail) != 1 || bus < 0)
            continue;
        char name[128];
        if (!adapter_name(dir, e->d_name, name, sizeof(name)))
            continue;
        int kind;
        if (strncmp(name, "ISA", 3) == 0) {
            kind = 1;
        } else {
            // The handle lives inside this branch, so the bus is closed before the next entry is
            // looked at. An ISA adapter is recognised by name and not opened.
            BusHandle bus_fd;
            bus_fd.fd = i2c_open_bus(bus);
            const uint32_t funcs = i2c_get_functionality(bus_fd.fd);
            // Plain I2C is tested first, so an adapter that offers both is listed as i2c; one with
            // neither counts as dummy.
            kind = funcs & FUNC_I2C ? 2 : funcs & FUNC_SMBUS_ANY ? 3 : 0;
        }
        printf("i2c-%d\t%-10s\t%-32s\t%s\n", bus, kinds[kind][0], name, kinds[kind][1]);
    }
    closedir(d);
}

}  // namespace

int i2cdetect_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^yaqrFl" "\0" "q--r:r--q:?3";
    enum : OptionMask {
        OPT_YES = opt_bit(OPTIONS, 'y'),
        OPT_ALL = opt_bit(OPTIONS, 'a'),
        OPT_QUICK = opt_bit(OPTIONS, 'q'),
        OPT_READ = opt_bit(OPTIONS, 'r'),
        OPT_FUNCS = opt_bit(OPTIONS, 'F'),
        OPT_LIST = opt_bit(OPTIONS, 'l'),
    };
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;

    if (opts & OPT_LIST) {
        list_adapters();
        return 0;
    }
    // Tested here because the listing above needs no bus operand.
    if (!argv[0])
        applet_print_usage_exit();
    const int bus = i2c_parse_bus(argv[0]);

    unsigned first = 0x03, last = 0x77;
    if (opts & OPT_ALL) {
        first = 0x00;
        last = 0x7F;
    }
    if (!(opts & OPT_FUNCS) && argv[1]) {
        // The limits are those chosen just above, so addresses such as 0x00 are accepted only with
        // OPT_ALL. The end of the range may not lie below its start.
        first = num_parse_u32_base_range_or_die(argv[1], 16, first, last);
        if (argv[2])
            last = num_parse_u32_base_range_or_die(argv[2], 16, first, last);
    }

    BusHandle bus_fd;
    bus_fd.fd = i2c_open_bus(bus);
    const int fd = bus_fd.fd;
    const uint32_t funcs = i2c_get_functionality(fd);

    // Leaves before any warning or question, as nothing is sent to a chip.
    if (opts & OPT_FUNCS) {
        printf("Functionalities implemented by bus #%d\n", bus);
        for (const I2cFunctionality &f : I2cFunctionalityNames)
            printf("%-32s %s\n", f.name, funcs & f.bit ? "yes" : "no");
        return 0;
    }

    const bool can_quick = funcs & FUNC_QUICK, can_read = funcs & FUNC_READ_BYTE;
    // A scan needs at least one of the two probes. A probe asked for by option must exist; in the
    // automatic choice, lacking one of them costs some addresses and brings a warning.
    if (!can_quick && !can_read)
        msg_die("bus doesn't support %s", "detection commands");
    if ((opts & OPT_READ) && !can_read)
        msg_die("bus doesn't support %s", "SMBus receive byte");
    if ((opts & OPT_QUICK) && !can_quick)
        msg_die("bus doesn't support %s", "SMBus quick write");
    if (!(opts & (OPT_READ | OPT_QUICK))) {
        if (!can_quick)
            msg_print_error("warning: can't use %s command, will skip some addresses",
                            "SMBus quick write");
        if (!can_read)
            msg_print_error("warning: can't use %s command, will skip some addresses",
                            "SMBus receive byte");
    }
    if (!(opts & OPT_YES))
        i2c_confirm(-1, 0, -1, false);

    puts("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f");
    // The grid covers all 128 addresses whatever the range, so an address keeps its place; those
    // not probed are blank.
    for (unsigned row = 0; row < 0x80; row += 16) {
        printf("%02x: ", row);
        for (unsigned address = row; address < row + 16; address++) {
            bool use_read;
            if (opts & OPT_READ)
                use_read = true;
            else if (opts & OPT_QUICK)
                use_read = false;
            else
                use_read = (address >= 0x30 && address <= 0x37) ||
                           (address >= 0x50 && address <= 0x5F);
            // The automatic choice may need a probe that the adapter lacks. With quick write
            // alone, 0x30 to 0x37 and 0x50 to 0x5F stay blank.
            if (address < first || address > last || (use_read ? !can_read : !can_quick)) {
                fputs("   ", stdout);
                continue;
            }
            // Uses the plain request, not the forced one, so an address held by a kernel driver
            // comes back as EBUSY. It is shown as UU and not probed.
            if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
                if (errno == EBUSY) {
                    fputs("UU ", stdout);
                    continue;
                }
                msg_die("can't set address to 0x%02x", address);
            }
            fflush(stdout);
            // What counts is whether the chip acknowledged; the byte read is thrown away. A quick
            // write has no data, just the address and the read/write bit.
            int r = use_read ? i2c_read_byte(fd)
                             : i2c_smbus_access(fd, SMBUS_WRITE, 0, SMBUS_QUICK, nullptr);
            if (r < 0)
                fputs("-- ", stdout);
            else
                printf("%02x ", address);
        }
        putchar('\n');
    }
    return 0;
}

// ---- i2ctransfer --------------------------------------------------------------------

namespace {

// One data argument: a byte, optionally with a suffix that fills the rest
// of the message.  Returns the number of bytes stored (1, or all left).
unsigned transfer_data(const char *text, uint8_t *out, unsigned left)
{
    char *end = nullptr;
    errno = 0;
    unsigned long value = 0;
    // strtoul would accept leading blanks and a sign; asking for a digit first keeps out text such
    // as -1. Otherwise end stays null and the check below refuses it.
    if (text[0] >= '0' && text[0] <= '9')
        value = strtoul(text, &end, 0);
    if (!end || end == text || errno || value > 0xFF)
        msg_die("invalid data byte '%s'", text);
    uint8_t byte = uint8_t(value);
    if (!*end) {
        out[0] = byte;
        return 1;
    }
    // Exactly one suffix character is allowed. The plain byte has returned above, so end[0] is not
    // the terminator, which strchr would also find.
    if (end[1] || !strchr("=+-p", end[0]))
        msg_die("invalid data byte suffix: '%s'", end);
    // The first byte is stored unchanged and the suffix governs the ones after it. With three
    // bytes left, 0xFF+ gives ff 00 01, 0x01- gives 01 00 ff, and = repeats the byte.
    for (unsigned i = 0; i < left; i++) {
        out[i] = byte;
        switch (end[0]) {
        case '+': byte = uint8_t(byte + 1); break;
        case '-': byte = uint8_t(byte - 1); break;
        case 'p': {
            // A fixed pseudo-random sequence, each byte made from the one before: XOR, add, then
            // rotate left by one. From 0x00: 0x1B, plus 13 is 0x28, rotated 0x50; the next is
            // 0xB0. The same start gives the same data again.
            const uint8_t next = uint8_t((byte ^ 0x1B) + 13);
            byte = uint8_t(next << 1 | next >> 7);
            break;
        }
        default: break;
        }
    }
    return left;
}

// Owns the buffers of the messages gathered so far. Only the first count entries are freed, so
// count may rise only once an entry's buffer has been set.
struct TransferMessages {
    I2cMessage msgs[I2C_RDWR_MAX_MESSAGES] = {};
    bool addressed[I2C_RDWR_MAX_MESSAGES] = {};  // the message named its address
    unsigned count = 0;
    ~TransferMessages()
    {
        for (unsigned i = 0; i < count; i++)
            free(msgs[i].buf);
    }
};

}  // namespace

int i2ctransfer_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^fya" "\0" "-2";
    enum : OptionMask {
        OPT_FORCE = opt_bit(OPTIONS, 'f'),
        OPT_YES = opt_bit(OPTIONS, 'y'),
        OPT_ALL = opt_bit(OPTIONS, 'a'),
    };
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    const unsigned low = opts & OPT_ALL ? 0x00 : 0x03, high = opts & OPT_ALL ? 0x7F : 0x77;

    const int bus = i2c_parse_bus(argv[0]);
    // The whole command line is read before the bus is touched.
    TransferMessages t;
    // The address carries over from message to message: in "w1@0x50 0x00 r8" the read goes to 0x50
    // too. The first message must name one, or the check for a negative address refuses it.
    int address = -1;
    for (char **arg = argv + 1; *arg;) {
        const char *text = *arg++;
        if (t.count == I2C_RDWR_MAX_MESSAGES)
            msg_die("too many messages, max: %u", I2C_RDWR_MAX_MESSAGES);
        if (text[0] != 'r' && text[0] != 'w')
            applet_print_usage_exit();
        const bool read = text[0] == 'r';
        char length_text[16];
        const char *at = strchr(text + 1, '@');
        // The length is the text between the letter and the @, or the whole rest without one. It
        // is copied out because the parser takes a terminated string.
        const size_t n = at ? size_t(at - (text + 1)) : strlen(text + 1);
        if (n >= sizeof(length_text))
            msg_die("invalid number '%s'", text + 1);
        memcpy(length_text, text + 1, n);
        length_text[n] = '\0';
        const unsigned length = num_parse_u32_base_range_or_die(length_text, 0, 0, 0xFFFF);
        I2cMessage &m = t.msgs[t.count];
        if (at) {
            address = int(num_parse_u32_base_range_or_die(at + 1, 0, low, high));
            t.addressed[t.count] = true;
        }
        if (address < 0)
            msg_die("no address given in '%s'", text);
        m.addr = uint16_t(address);
        m.flags = read ? I2C_MSG_READ : 0;
        m.len = uint16_t(length);
        // Length 0 is allowed, as in w0; one byte is then allocated so that the request is not for
        // zero bytes.
        m.buf = static_cast<uint8_t *>(mem_alloc_zeroed_or_die(length ? length : 1));
        t.count++;
        if (read)
            continue;
        // Takes arguments until the message is full; a suffixed one fills all that is left and
        // ends the loop. No call is given more than the remaining room, so done cannot pass
        // length. A message of length 0 takes no data arguments.
        for (unsigned done = 0; done < length;) {
            if (!*arg)
                applet_print_usage_exit();
            done += transfer_data(*arg++, m.buf + done, length - done);
        }
    }

    BusHandle bus_fd;
    bus_fd.fd = i2c_open_bus(bus);
    const int fd = bus_fd.fd;
    if (!(i2c_get_functionality(fd) & FUNC_I2C))
        msg_die("adapter does not support I2C transfers");
    for (unsigned i = 0; i < t.count; i++) {
        // I2C_RDWR uses the address in each message, so setting it here serves as a check: without
        // OPT_FORCE, an address held by a driver ends the program. Messages that inherited their
        // address repeat one already checked.
        if (t.addressed[i])
            i2c_set_address(fd, t.msgs[i].addr, opts & OPT_FORCE);
    }
    if (!(opts & OPT_YES))
        i2c_confirm(-1, 0, -1, false);

    I2cRdwrRequest request{t.msgs, t.count};
    // Hands over all messages as one combined transfer, so a read can follow the write of its
    // register number without a stop in between. The result is the number of messages carried out.
    int done = ioctl(fd, I2C_RDWR, &request);
    if (done < 0)
        msg_die_errno("I2C_RDWR");
    if (unsigned(done) < t.count)
        msg_print_error("warning: only %u/%u messages sent", unsigned(done), t.count);
    // Prints just the reads that were carried out, one line per message.
    for (unsigned i = 0; i < unsigned(done) && i < t.count; i++) {
        const I2cMessage &m = t.msgs[i];
        if (!(m.flags & I2C_MSG_READ) || !m.len)
            continue;
        // Written as j + 1 < len so that the last byte is left for the line below, which ends the
        // line without a trailing blank. Messages of length 0 were skipped above, so len - 1 is
        // valid.
        for (unsigned j = 0; j + 1 < m.len; j++)
            printf("0x%02x ", m.buf[j]);
        printf("0x%02x\n", m.buf[m.len - 1]);
    }
    return 0;
}
