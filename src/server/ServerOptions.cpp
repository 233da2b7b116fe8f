/*
 * Turns the command line into a ServerOptions value and supplies the texts that serverMain prints.
 * The parser prints nothing and never exits: it records an action, and the caller acts on it.
 * Words are taken from left to right, and the first long option or error ends the parsing, so what
 * follows it is not looked at.
 */
#include "server/ServerOptions.h"

#include "compat/Getopt.h"
#include "config/Version.h"

namespace {

// The port option: leading decimal digits, as the profile reads integers.
uint16_t portOption(const std::string& text) {
    // Reading stops at the first character that is not a digit: "80x" gives 80, and "x80" gives 0,
    // which leaves the profile's port in force. Larger numbers keep their low 16 bits, so "70000"
    // gives 70000 - 65536 = 4464. Unsigned wraparound on very long input does not disturb those
    // bits, because 65536 divides 2^32.
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return static_cast<uint16_t>(value & 0xFFFF);
}

} // namespace

const char* ServerOptions::usageText() {
    return "usage: varnel-server [-f profile] [-p port] [-r file]\n"
           "       varnel-server --help | --version\n";
}

std::string ServerOptions::helpText() {
    return std::string(usageText()) +
           "\n"
           "The Hotline server, without a window. It works in the current directory: the\n"
           "settings in data/varnel.ini, the accounts in Users/, the shared files in files/,\n"
           "the logs in log/ (folders that are missing are made at start).\n"
           "\n"
           "  -f profile  read the settings from profile instead of data/varnel.ini\n"
           "  -p port     listen on port (transfers on port + 1, the web pages on port + 2)\n"
           "  -r file     move file to the trash once the server has stopped\n"
           "  --help      print this text\n"
           "  --version   print the version\n"
           "\n"
           "SIGTERM and SIGINT stop the server; SIGHUP reopens the log files and rereads the\n"
           "settings, keeping every connection.\n";
}

std::string ServerOptions::versionText() {
    return std::string("varnel-server ") + kVarnelVersion + "\n";
}

ServerOptions parseServerOptions(int argc, char** argv) {
    ServerOptions options;
    Getopt words(argc, argv, "f:p:r:");
    // Each value option overwrites its field, which is why the last one wins when a letter is
    // repeated.
    for (int letter; (letter = words.next()) != -1;) {
        switch (letter) {
        case 'f':
            options.profile = words.value();
            break;
        case 'p':
            options.port = portOption(words.value());
            break;
        case 'r':
            options.removeAtEnd = words.value();
            break;
        case Getopt::kLongOption:
            if (words.value() == "help") {
                options.action = ServerOptions::Action::Help;
                // Returns at once, so a bad option after "--help" is not reported, while one
                // before it has already been refused.
                return options;
            }
            if (words.value() == "version") {
                options.action = ServerOptions::Action::Version;
                return options;
            }
            options.action = ServerOptions::Action::Refused;
            options.error = "Error in argument " + std::to_string(words.index() - 1) +
                            ": option not found --" + words.value() + "\n";
            return options;
        // Anything else the scanner returns is an error, and its own message is passed on.
        default:
            options.action = ServerOptions::Action::Refused;
            options.error = words.error();
            return options;
        }
    }
    return options;
}
