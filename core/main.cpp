#include "applet.h"

int main(int argc, char **argv)
{
    applet_process_entry(argc, argv);
}
