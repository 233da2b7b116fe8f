#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The command line of the server: "-f" profile, "-p" port, "-r" file to move to the trash once
// the server has stopped, "--help" and "--version". Every option letter takes the next word as
// its value; the options end at a word that does not begin with "-", at "-" alone and at "--".
struct ServerOptions {
    enum class Action {
        Run,     // start the server
        Help,    // print helpText() to standard output and end with 0
        Version, // print versionText() to standard output and end with 0
        Refused, // print error and the usage text to standard error and end with 2
    };
    Action action = Action::Run;
    std::optional<std::string> profile;     // the last "-f"
    uint16_t port = 0;                      // the low 16 bits of the last "-p"; 0: the profile's
    std::optional<std::string> removeAtEnd; // the last "-r"
    std::string error; // Refused: "Error in argument %d, char %d: ..." and a line end

    // The usage text: two lines, each ending in a line end.
    static const char* usageText();
    // The usage text, what each option and signal does, the files of the working directory.
    static std::string helpText();
    // "varnel-server" and the version, with a line end.
    static std::string versionText();
};

// Reads the options of argv[1] .. argv[argc - 1].
ServerOptions parseServerOptions(int argc, char** argv);
