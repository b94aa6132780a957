// The command line: which mode the process runs in, and the texts of --help and --version.
#pragma once

#include <string>

namespace tern {

enum class CommandLineMode { Command, Help, Version, List, Selftest, Recover };

// "--help", "--version" and "list" count only as the sole argument, "selftest" and "recover"
// only with a directory after it: a parent may start the recorder with arguments of its own, and
// any other command line runs command mode as always.
CommandLineMode commandLineMode(int argc, const char* const* argv);

std::string usageText();
// "tern-recorder VERSION (protocol N)".
std::string versionText(const std::string& programVersion);

}  // namespace tern
