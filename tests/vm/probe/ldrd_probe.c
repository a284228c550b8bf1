/* The lane's check of its emulator, run as the machine's init (it needs
 * nothing of the toolbox): a doubleword load (LDRD) into a register pair
 * whose first register is also the base, of two words on two pages, the
 * second page never touched.  Loading the second word takes a page fault;
 * the kernel maps the page and runs the instruction again.  An ARMv7 core
 * leaves every register as it was when a load faults, so the second run
 * loads the same two words.  An emulator that writes the first word into
 * the base before the second load faults runs the instruction again from
 * that word as an address: a SIGSEGV (or wrong words) after a fault any
 * program may take.  The same load with the second page read beforehand
 * (no fault inside the instruction) shows that the probe itself is sound.
 *
 * Each load runs in a child; init prints one line for each ("ldrd-probe:
 * NAME: ok" or what went wrong) and powers the machine off. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

/* The first word: an address in page 0, which is never mapped. */
#define FIRST_WORD 0x00000010u

static uint64_t load_pair(const uint32_t *p)
{
	register uint32_t lo asm("r0") = (uint32_t)(uintptr_t)p;
	register uint32_t hi asm("r1");
	asm volatile("ldrd r0, r1, [r0]" : "+r"(lo), "=r"(hi) : : "memory");
	return (uint64_t)hi << 32 | lo;
}

/* The child: 0 when the load gave the two words, 1 when it gave others. */
static int child(int touch_second)
{
	long page = sysconf(_SC_PAGESIZE);
	char *base = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE,
	                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (base == MAP_FAILED)
		return 2;
	/* Writing the first page maps it alone; the second stays unmapped
	 * (an untouched anonymous page reads as zeros once mapped). */
	uint32_t *pair = (uint32_t *)(base + page - 4);
	pair[0] = FIRST_WORD;
	if (touch_second)
		(void)*(volatile uint32_t *)(base + page);
	uint64_t got = load_pair(pair);
	if (got != FIRST_WORD) {
		printf("loaded 0x%08x 0x%08x, not 0x%08x 0x00000000: ",
		       (unsigned)(got & 0xffffffffu), (unsigned)(got >> 32), FIRST_WORD);
		fflush(stdout);
		return 1;
	}
	return 0;
}

static int probe(const char *name, int touch_second)
{
	printf("ldrd-probe: %s: ", name);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(child(touch_second));
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid) {
		printf("cannot run the child\n");
		return 1;
	}
	if (WIFSIGNALED(status)) {
		printf("killed by signal %d (%s)\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
		return 1;
	}
	if (WEXITSTATUS(status) != 0) {
		printf("failed (status %d)\n", WEXITSTATUS(status));
		return 1;
	}
	printf("ok\n");
	return 0;
}

int main(void)
{
	probe("second page read first", 1);
	probe("second page untouched", 0);
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
