// The command line: which mode the process runs in, and the texts of --help and --version.
#pragma once

#include <string>

namespace tern {

// MissingDir: "selftest" or "recover" without a directory, which a person meant as a mode and
// gets a usage line for, rather than command mode waiting on the terminal.
enum class CommandLineMode { Command, Help, Version, List, Selftest, Recover, MissingDir };

// "--help", "--version" and "list" count only as the sole argument, "selftest" and "recover"
// as the first, with the directory after it: a parent may start the recorder with arguments of
// its own, and any other command line runs command mode as always.
CommandLineMode commandLineMode(int argc, const char* const* argv);

std::string usageText();
// The line for standard error when `mode` ("selftest" or "recover") lacks its directory.
std::string missingDirText(const std::string& mode);
// "tern-recorder VERSION (protocol N)".
std::string versionText(const std::string& programVersion);

}  // namespace tern
