// The command line: which mode the process runs in, and the texts of --help and --version.
#pragma once

#include <string>
#include <variant>

#include "recording/export.h"

namespace tern {

// MissingDir: "selftest", "recover" or "export" without its directory (or output), which a person
// meant as a mode and gets a usage line for, rather than command mode waiting on the terminal.
enum class CommandLineMode { Command, Help, Version, List, Selftest, Recover, Export, MissingDir };

// "--help", "--version" and "list" count only as the sole argument, "selftest", "recover" and
// "export" as the first, with the directory after it: a parent may start the recorder with
// arguments of its own, and any other command line runs command mode as always.
CommandLineMode commandLineMode(int argc, const char* const* argv);

// The arguments of "export DIR OUT [--stream call|mic] [--rate HZ]" (argv[1] is "export"):
// the options, or why they cannot be used.
std::variant<ExportOptions, std::string> exportArguments(int argc, const char* const* argv);

std::string usageText();
// The line for standard error when `mode` ("selftest", "recover" or "export") lacks its
// directory.
std::string missingDirText(const std::string& mode);
// "tern-recorder VERSION (protocol N)".
std::string versionText(const std::string& programVersion);

}  // namespace tern
