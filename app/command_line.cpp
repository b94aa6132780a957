// Mode selection and the texts a person reads on the terminal.
#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/constants.h"
#include "base/events.h"

namespace tern {

// Decides from argv alone how the process runs and builds the texts that go with the modes.
// commandLineMode comes first; for an export, exportArguments then reads the same argv again and
// returns either options or a sentence saying why there are none. Everything is returned rather
// than printed, so output and exit status stay with the caller.
CommandLineMode commandLineMode(int argc, const char* const* argv) {
    if (argc >= 2 &&
        (std::strcmp(argv[1], "selftest") == 0 || std::strcmp(argv[1], "recover") == 0)) {
        // The count is tested before argv[2] is read, and an empty operand counts as missing.
        // Arguments after the directory are not looked at.
        if (argc < 3 || argv[2][0] == '\0') return CommandLineMode::MissingDir;
        // The test above let only two words through, so the first letter is enough to tell them
        // apart.
        return argv[1][0] == 's' ? CommandLineMode::Selftest : CommandLineMode::Recover;
    }
    if (argc >= 2 && std::strcmp(argv[1], "export") == 0) {
        // Only the two operands are checked here: "export a b --bogus" is still Export, and
        // exportArguments refuses the option.
        if (argc < 4 || argv[2][0] == '\0' || argv[3][0] == '\0')
            return CommandLineMode::MissingDir;
        return CommandLineMode::Export;
    }
    // Covers no argument as well as extra ones, so "--help list" runs command mode.
    if (argc != 2) return CommandLineMode::Command;
    if (std::strcmp(argv[1], "--help") == 0) return CommandLineMode::Help;
    if (std::strcmp(argv[1], "--version") == 0) return CommandLineMode::Version;
    if (std::strcmp(argv[1], "list") == 0) return CommandLineMode::List;
    return CommandLineMode::Command;
}

// Stops at the first problem and returns its text, dropping the half-filled options. Streams and
// rate keep the defaults of ExportOptions unless an option sets them.
std::variant<ExportOptions, std::string> exportArguments(int argc, const char* const* argv) {
    ExportOptions options;
    if (argc < 4) return std::string("export needs DIR and OUT");
    options.dir = argv[2];
    options.out = argv[3];
    // Only this copy is lowercased, so "Call.WAV" selects WAV and keeps its spelling. The last
    // suffix decides: "a.wav.flac" is FLAC. A file named just ".wav" has no extension and is
    // refused.
    std::string extension = options.out.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".wav") {
        options.format = SoundFileFormat::Wav;
    } else if (extension == ".flac") {
        options.format = SoundFileFormat::Flac;
    } else {
        return std::string("OUT must end in .wav or .flac");
    }
    // Every option takes a value: they go in pairs.
    for (int i = 4; i < argc; i += 2) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        // A trailing option without a value gets an empty one, which neither option accepts. It
        // thus fails with that option's own message, and no string is built from the null pointer
        // that ends argv.
        const std::string value = hasValue ? argv[i + 1] : "";
        if (option == "--stream") {
            if (value == "call") {
                options.streams = ExportStreams::Call;
            } else if (value == "mic") {
                options.streams = ExportStreams::Mic;
            } else {
                return std::string("--stream takes call or mic");
            }
        } else if (option == "--rate") {
            if (value == "16000" || value == "24000" || value == "48000") {
                // The exact comparison above means stoi sees one of three known texts and cannot
                // throw; "048000" is refused.
                options.rate = std::stoi(value);
            } else {
                return std::string("--rate takes 16000, 24000 or 48000");
            }
        } else {
            return "unknown option " + displayText(option);
        }
    }
    return options;
}

// The raw literal is printed as it stands, line breaks included. Its modes, options and rates
// repeat what commandLineMode and exportArguments accept, so a change there needs one here.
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
  export DIR OUT [--stream call|mic] [--rate 16000|24000|48000]
                  checks every segment of the recording in DIR against its digest and writes
                  it to OUT as one WAV (.wav) or FLAC (.flac) file on the recording's time line,
                  silence in its holes and pauses: the call on the left channel and the
                  microphone on the right, or the one stream --stream names; at 24000 Hz
                  unless --rate says otherwise
  list            prints one JSON line per audio process the recorder sees, with the "bundle"
                  that the "apps" argument of "start" is matched against, then one per
                  microphone source, with the "name" that its "mic" argument takes
  --help          prints this text
  --version       prints the program version and the protocol version

The protocol (every command, event, error code and file): docs/protocol.md in the source tree,
installed as /usr/share/tern-recorder/docs/protocol.md; see also tern-recorder(1).
)";
}

// Any mode other than "export" is shown with one operand: "recover" gives "Usage: tern-recorder
// recover DIR" and the hint.
std::string missingDirText(const std::string& mode) {
    const std::string operands = mode == "export" ? " DIR OUT" : " DIR";
    return "Usage: tern-recorder " + mode + operands + " (tern-recorder --help lists every mode)\n";
}

// The text ends in its own newline, so it can be printed without adding one.
std::string versionText(const std::string& programVersion) {
    return "tern-recorder " + programVersion + " (protocol " + std::to_string(PROTOCOL_VERSION) +
           ")\n";
}

}  // namespace tern
