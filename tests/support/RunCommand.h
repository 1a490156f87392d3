// Running a command line through the shell, as the tests of the command-line tools do.
#pragma once

#include <string>

namespace testsupport {

struct CommandResult {
    int status; // the exit status, or -1 when the command could not run or did not exit
    std::string output;
};

// Runs the command through /bin/sh and collects its standard output; callers that want the
// error stream too append "2>&1".
CommandResult RunCommand(const std::string& command);

} // namespace testsupport
