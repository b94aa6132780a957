// Mode selection and the texts a person reads on the terminal.
#include "app/command_line.h"

#include <cstring>

#include "base/constants.h"

namespace tern {

// Picks the process mode from the argument count and the first argument, and builds the short
// texts printed for help, version and a missing directory. The two modes that take a directory are
// tested first, because they accept further arguments, while the others need exactly one. Whatever
// matches nothing falls through to command mode.
CommandLineMode commandLineMode(int argc, const char* const* argv) {
    if (argc >= 2 &&
        (std::strcmp(argv[1], "selftest") == 0 || std::strcmp(argv[1], "recover") == 0)) {
        // The count is tested first, so argv[2] is read only when it exists. An empty directory
        // argument is treated like a missing one.
        if (argc < 3 || argv[2][0] == '\0') return CommandLineMode::MissingDir;
        // Only "selftest" and "recover" get this far, so the first letter is enough to tell them
        // apart.
        return argv[1][0] == 's' ? CommandLineMode::Selftest : CommandLineMode::Recover;
    }
    // Guards the comparisons below, which read argv[1]; it also sends "list extra" to command
    // mode.
    if (argc != 2) return CommandLineMode::Command;
    if (std::strcmp(argv[1], "--help") == 0) return CommandLineMode::Help;
    if (std::strcmp(argv[1], "--version") == 0) return CommandLineMode::Version;
    if (std::strcmp(argv[1], "list") == 0) return CommandLineMode::List;
    return CommandLineMode::Command;
}

std::string usageText() {
    return R"(Usage: tern-recorder [MODE]

A headless call and meeting recorder, started by a desktop application as a child process.
Without a mode it runs in command mode: one JSON command per line on standard input, one JSON
event per line on standard output, starting with {"event":"ready",...}.

Modes:
  (none)          command mode; arguments other than the modes below are ignored
  selftest DIR    runs the processing chain on generated tones, writes its files to DIR and
                  prints one "selftest" event
  recover DIR     turns what an interrupted recording in DIR left behind into segments and
                  completes its manifest
  list            prints one JSON line per audio process the recorder sees, with the "bundle"
                  that the "apps" argument of "start" is matched against
  --help          prints this text
  --version       prints the program version and the protocol version

The protocol (every command, event, error code and file): docs/protocol.md in the source tree,
installed as /usr/share/doc/tern-recorder/protocol.md; see also tern-recorder(1).
)";
}

std::string missingDirText(const std::string& mode) {
    return "Usage: tern-recorder " + mode + " DIR (tern-recorder --help lists every mode)\n";
}

// With program version 2.5 and PROTOCOL_VERSION 1 this gives "tern-recorder 2.5 (protocol 1)" and
// a newline.
std::string versionText(const std::string& programVersion) {
    return "tern-recorder " + programVersion + " (protocol " + std::to_string(PROTOCOL_VERSION) +
           ")\n";
}

}  // namespace tern
