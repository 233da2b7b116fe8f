#pragma once

#include <functional>

class HLServer;

// The body of the server thread: reads the options (ServerOptions), loads the configuration
// (reporting what it could not read to the error log), makes the missing folders of the
// working directory, runs the server until it is stopped and tears it down. Returns 0 after a
// normal stop or "--help" / "--version", 1 when the server ended with an error (a port that is
// taken), 2 after a refused option (the usage text then went to standard error), -1 when the
// start failed before the server existed.
int serverMain(int argc, char** argv);

// Rereads the settings from the running server's profile and text files (the login message,
// the rate table) and the ban list, and makes them the live ones, as a save from the web page or
// the window does; the port and the writer threads stay as they started. No connection is
// touched. False when no server is running.
bool rereadServerSettings();

// Stops the running server, or the one about to start. Safe from any thread. Once serverMain
// has returned, a later serverMain starts afresh.
void requestServerStop();

// Runs fn with the server that exists now, holding both its lifetime (no stop can destroy it
// meanwhile) and its server lock, and returns true; returns false without calling fn when no
// server exists (not yet made, its start failed, or it has stopped). The one way a thread that
// does not own the server reaches it. fn must be short and must not wait for anything (a
// message box, another thread) nor call requestServerStop or withServer.
bool withServer(const std::function<void(HLServer& server)>& fn);
