// orvik-view's command line, parsed with CLI11 into ViewerOptions. The
// help text is our own, written to fit narrow terminals; the parser's own
// error texts never reach the user. Assumes ORVIK_VERSION names the
// program's version.
#include "shell/command_line.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "shell/file_sender.h"
#include "viewer/shown_name.h"

#ifndef ORVIK_VERSION
#error "ORVIK_VERSION must name the program's version"
#endif

namespace {

// The whole help text in place of the generated one.
struct ViewerHelpFormatter : CLI::Formatter {
    std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode) const override
    {
        return ViewerHelpText();
    }
};

// The line for an option the program does not know. When a file of that
// name exists, the user most likely meant it: the line says how to name it.
std::string UnknownOption(const std::string& arg)
{
    std::string shown = EscapedName(arg.c_str());
    struct stat info {};
    if (stat(arg.c_str(), &info) == 0)
        return "unknown option: " + shown + " (for the file of that name: orvik-view -- " + shown + ")";
    return "unknown option: " + shown + " (try --help)";
}

// A usage error in the program's own words for what the parser refused.
// Every argument that does not begin with '-' (and every one after --) is
// a file, so what it refuses is an option it does not know.
std::string UsageProblem(const CLI::ParseError& error, const CLI::App& app)
{
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        std::vector<std::string> extra = app.remaining();
        if (!extra.empty())
            return UnknownOption(extra.front());
    }
    return "cannot make sense of the command line (try --help)";
}

}  // namespace

std::string ViewerHelpText()
{
    return "Usage: orvik-view [--stay] [FILE|URL...]\n"
           "\n"
           "Shows JPEG pictures while they arrive from\n"
           "orvik-send or a terminal program, building each\n"
           "up on the screen as its data comes in.\n"
           "\n"
           "Without FILE it waits, minimised, for senders;\n"
           "once a picture is shown it closes itself when\n"
           "the process that the sender names has ended\n"
           "(for orvik-send, the shell of its terminal).\n"
           "With FILE (*.jpg, *.jpeg, *.jpe, *.jfif) it shows\n"
           "those files, and with an http:// or https://\n"
           "URL it downloads the picture and shows it as it\n"
           "arrives: a viewer that already runs gets them\n"
           "and this command ends once it has shown them;\n"
           "otherwise this one becomes the viewer and stays\n"
           "open until it is closed.\n"
           "\n"
           "Options:\n"
           "  --stay         stay open until closed, whatever\n"
           "                 senders name (for this run)\n"
           "  -h, --help     print this help and exit\n"
           "  -V, --version  print the version and exit\n"
           "  --             the rest are files, also those\n"
           "                 whose names begin with -\n"
           "\n"
           "Keys: Escape, q, Ctrl+Q or Ctrl+W close it;\n"
           "Alt+P colour, Alt+M grey, Alt+T true colour;\n"
           "Alt+F, Alt+N, Alt+S repaint after every 1, 4\n"
           "or 8 data blocks; F11 or f full screen and\n"
           "back (Escape leaves it).\n"
           "\n"
           "Exit status:\n"
           "  0  closed; or the files went to the viewer\n"
           "     that runs; or, without FILE, another\n"
           "     viewer runs\n"
           "  1  a file cannot be read, has no JPEG name or\n"
           "     was not shown whole, a URL cannot be\n"
           "     fetched, no display answers,\n"
           "     the transfer queue cannot be created, or\n"
           "     the viewer went away (a line on stderr\n"
           "     says which)\n"
           "  2  bad usage\n";
}

std::optional<int> ParseViewerCommandLine(int argc, char** argv, ViewerOptions& options)
{
    CLI::App app{"", "orvik-view"};
    app.formatter(std::make_shared<ViewerHelpFormatter>());
    app.set_help_flag("-h,--help");
    app.set_version_flag("-V,--version", std::string("orvik-view ") + ORVIK_VERSION);
    app.add_flag("--stay", options.stay);
    app.add_option("FILE", options.files);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0)
            return app.exit(error);  // --help, --version: to stdout
        ViewerComplaint(UsageProblem(error, app));
        return ExitUsage;
    }
    return std::nullopt;
}
