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

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build (scripts/sanitize): applets leave their memory to the
// end of the process, so leaks are not reported, and signals sent on
// purpose (kill -SEGV) act as they do in the normal build.  Built in, since
// a set-uid run does not read the options from the environment.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
           "handle_abort=0";
}
extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
#endif
