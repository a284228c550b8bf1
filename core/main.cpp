#include "applet.h"

int main(int argc, char **argv)
{
    applet_process_entry(argc, argv);
}

#include <cstdlib>

// An uncaught exception is a bug; end quietly rather than link the C++
// demangler behind the library's verbose handler.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    abort();
}
}  // namespace __gnu_cxx
