#pragma once

// The body of the server thread: reads the options ("-f" profile, "-p" port, "-r" file to
// remove at the end), loads the configuration, runs the server until it is stopped and tears
// it down. Returns 0 after a normal stop or the usage text, -1 when the start failed before the
// server existed.
int serverMain(int argc, char** argv);

// Stops the running server, or the one about to start. Safe from any thread.
void requestServerStop();
