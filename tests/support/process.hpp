#pragma once

// Runs a program as a child process for tests of the built binary: a clean environment holding
// only what the test passes, captured output, and a deadline after which the child is killed.

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorvel::support {

struct ProcessResult {
    int ExitCode = -1;      // the exit status, or -1 when killed by a signal
    bool TimedOut = false;  // the deadline passed and the child was killed
    std::string Stdout;
    std::string Stderr;
};

// Runs program with args and env ("KEY=value" entries, nothing else inherited) to its end.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::milliseconds timeout);

// A child that keeps running (a server) until the test ends it.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads standard error until it holds text or timeout passes; true when found.
    bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);

    // Waits for the child to exit by itself; kills it after timeout.
    ProcessResult Wait(std::chrono::milliseconds timeout);

    // Ends the child with SIGKILL and reaps it.
    void Kill();

    const std::string& Stderr() const { return stderrText; }

private:
    void drain(std::chrono::milliseconds timeout);

    pid_t pid = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    std::string stdoutText;
    std::string stderrText;
    int exitCode = -1;
    bool exited = false;
};

// Pointers to the characters of texts, ending in nullptr, as execve takes its
// arguments and environment; valid while texts lives unchanged.
std::vector<char*> ExecStrings(std::vector<std::string>& texts);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace quorvel::support
