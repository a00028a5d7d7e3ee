// orvik-view's command line: FILE... to show, --stay, -h/--help and
// -V/--version, and -- before files whose names begin with '-'. Parsed with CLI11; every
// usage error is one line in the program's own words.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Exit code of bad usage.
constexpr int ExitUsage = 2;

struct ViewerOptions {
    std::vector<std::string> files;  // as given, in order
    bool stay = false;               // follow no sender's window: stay until closed
};

// Parses the command line into options. An exit code when the program ends
// here: 0 after the help or the version went to stdout, ExitUsage after one
// line on stderr.
std::optional<int> ParseViewerCommandLine(int argc, char** argv, ViewerOptions& options);

// The text --help prints; every line fits a terminal of 50 columns.
std::string ViewerHelpText();
