/*
 * Starts the desktop shell when CORVABEL_WITH_WINDOW is defined, otherwise the library's run().
 */
#include "corvabel_lib/run.hpp"

#ifdef CORVABEL_WITH_WINDOW
#include "shell/desktop.hpp"

int main(int argc, char** argv) { return corvabel_lib::shell::run_desktop(argc, argv); }
#else
int main() { return corvabel_lib::run(); }
#endif
