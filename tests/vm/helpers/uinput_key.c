/* Machine lane helper: a uinput device with a power key and a lid switch.
 * It writes "created" once the device exists; when the file named by the
 * first argument appears it presses and releases the power key and
 * closes the lid, then waits (bounded) until each file named by the other
 * arguments exists, and removes the device. */
#include <fcntl.h>
#include <linux/uinput.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static void emit(int fd, int type, int code, int value)
{
    struct input_event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.code = code;
    e.value = value;
    if (write(fd, &e, sizeof e) != (ssize_t)sizeof e)
        perror("uinput write");
}

static int wait_file(const char *path)
{
    for (int i = 0; i < 3000; i++) {
        if (access(path, F_OK) == 0)
            return 0;
        usleep(10000);
    }
    fprintf(stderr, "no %s\n", path);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        perror("/dev/uinput");
        return 1;
    }
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = BUS_VIRTUAL;
    strcpy(setup.name, "lane power key");
    if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd, UI_SET_KEYBIT, KEY_POWER) < 0 ||
        ioctl(fd, UI_SET_EVBIT, EV_SW) < 0 || ioctl(fd, UI_SET_SWBIT, SW_LID) < 0 ||
        ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        perror("uinput");
        return 1;
    }
    printf("created\n");
    fflush(stdout);
    if (wait_file(argv[1]))
        return 1;
    emit(fd, EV_KEY, KEY_POWER, 1);
    emit(fd, EV_SYN, SYN_REPORT, 0);
    emit(fd, EV_KEY, KEY_POWER, 0);
    emit(fd, EV_SYN, SYN_REPORT, 0);
    emit(fd, EV_SW, SW_LID, 1);
    emit(fd, EV_SYN, SYN_REPORT, 0);
    for (int i = 2; i < argc; i++) {
        if (wait_file(argv[i]))
            return 1;
    }
    ioctl(fd, UI_DEV_DESTROY);
    return 0;
}
