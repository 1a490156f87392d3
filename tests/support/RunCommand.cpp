/*
 * Runs a command through popen, drains its output before pclose waits for it, and turns the wait
 * status into an exit code.
 */
#include "support/RunCommand.h"

#include <sys/wait.h>

#include <cstdio>

namespace testsupport {

CommandResult RunCommand(const std::string& command) {
    CommandResult result{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        result.output.append(buf, n);
    }
    const int raw = pclose(pipe);
    result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

} // namespace testsupport
