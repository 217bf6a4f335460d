/*
 * Starts a program with its output going into two pipes, collects that output and reaps the child,
 * by force once a deadline has passed. The constructor forks and execs, and drain() then moves
 * output from the pipes into two strings, one poll round per call. WaitForStderr() and Wait() call
 * it in a loop against their own deadlines, so text read by one is still there for the other. A
 * descriptor of -1 marks a closed pipe, and exited marks a reaped child, which must not be
 * signalled or waited for again.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::support {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is available on fd into out; false at end of file.
bool readSome(int fd, std::string& out) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted or empty read leaves the pipe open. End of file (n == 0) and other errors
    // make the caller close it.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

// Two texts give three entries, the last one null. The pointers lead into the strings' own
// buffers, so changing or moving a string may leave them dangling.
std::vector<char*> ExecStrings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText = env;
    // Built before the fork, so the child need not allocate memory between fork and execve.
    auto argv = ExecStrings(argvText);
    auto envp = ExecStrings(envText);

    pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve failed. _exit keeps the child from running the parent's exit
        // handlers or flushing its copied buffers.
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    stdoutFd = out[0];
    stderrFd = err[0];
}

Process::~Process() {
    Kill();
}

void Process::drain(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stdoutFd >= 0 || stderrFd >= 0) {
        pollfd fds[2];
        int count = 0;
        if (stdoutFd >= 0)
            fds[count++] = {stdoutFd, POLLIN, 0};
        if (stderrFd >= 0)
            fds[count++] = {stderrFd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        // Covers a timeout as well as an interrupted poll; the callers loop and check their own
        // deadlines.
        if (::poll(fds, count, static_cast<int>(left.count())) <= 0)
            return;
        for (int i = 0; i < count; ++i) {
            // A hangup can arrive without POLLIN. The read then returns 0 and the pipe is closed;
            // if it were ignored, poll would keep returning at once.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const bool isOut = fds[i].fd == stdoutFd;
            if (!readSome(fds[i].fd, isOut ? stdoutText : stderrText)) {
                ::close(fds[i].fd);
                (isOut ? stdoutFd : stderrFd) = -1;
            }
        }
        return;
    }
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stderrText.find(text) == std::string::npos) {
        // With both pipes closed no more text can come, so waiting for the deadline would be
        // pointless.
        if (Clock::now() >= deadline || (stderrFd < 0 && stdoutFd < 0))
            return stderrText.find(text) != std::string::npos;
        drain(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    return true;
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    ProcessResult result;
    // Output is read before the exit is awaited, because a child blocked on a full pipe would
    // never exit.
    while ((stdoutFd >= 0 || stderrFd >= 0) && Clock::now() < deadline)
        drain(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    while (!exited) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            exited = true;
            // A child that calls exit(3) gives 3; one ended by a signal has no exit status and
            // gives -1.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (Clock::now() >= deadline) {
            result.TimedOut = true;
            Kill();
            break;
        }
        ::usleep(5000);
    }
    result.ExitCode = exitCode;
    result.Stdout = stdoutText;
    result.Stderr = stderrText;
    return result;
}

void Process::Kill() {
    // Makes repeated calls harmless, including the destructor's after Wait(). A reaped pid may
    // already belong to another process, and kill with -1 would signal every process it may reach.
    if (pid > 0 && !exited) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        exited = true;
        exitCode = -1;
    }
    for (int* fd : {&stdoutFd, &stderrFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
    Process child(program, args, env);
    return child.Wait(timeout);
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free port");
    }
    // The port is stored in network byte order: bytes 0x1F 0x90 give 8080. Closing the socket
    // releases it, so another process can take it before the caller does.
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace quorvel::support
