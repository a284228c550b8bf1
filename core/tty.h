// Terminal helpers.
#pragma once

int tty_get_size(int fd, int *width, int *height);
int tty_get_width(int fd);
