// The host's entry: everything happens in run(), which ends the process.
#include "commands/window_host.hpp"
#include "lib/startup.hpp"

int main() { tolvaranix::lib::run(tolvaranix::commands::host_run_parts()); }
