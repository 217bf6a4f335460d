/*
 * Formats log lines and writes them to standard error. writeLine builds the whole line in memory
 * (time prefix, message, line break) and takes the lock only for the write, so formatting runs
 * unlocked and lines of different threads do not mix. WriteRawLine shares the lock but adds no
 * prefix. A mismatch between format and arguments is spelled out in the line instead of failing
 * the call.
 */
#include "base/log.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace quorvel::base::detail {

namespace {

std::mutex& outputMutex() {
    // A function-local static avoids a static constructor and is ready for
    // lines logged while other statics are being built.
    static std::mutex mu;
    return mu;
}

void appendNumber(std::string& out, const logArg& arg) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has room
    // and ec is not tested.
    char digits[24];
    const auto [end, ec] = arg.type == logArg::kind::signedInteger
                               ? std::to_chars(digits, digits + sizeof digits, arg.signedValue)
                               : std::to_chars(digits, digits + sizeof digits, arg.unsignedValue);
    out.append(digits, end);
}

bool isInteger(const logArg& arg) {
    return arg.type == logArg::kind::signedInteger || arg.type == logArg::kind::unsignedInteger;
}

void appendText(std::string& out, const logArg& arg) {
    // toLogArg leaves text empty for integers, so their digits are made here; the other kinds
    // bring their text along.
    if (isInteger(arg))
        return appendNumber(out, arg);
    out.append(arg.text);
}

std::string_view typeName(const logArg& arg) {
    switch (arg.type) {
        case logArg::kind::error:
            return "error";
        case logArg::kind::boolean:
            return "bool";
        case logArg::kind::signedInteger:
        case logArg::kind::unsignedInteger:
            return "int";
        case logArg::kind::text:
            break;
    }
    return "string";
}

// "%!d(string=abc)": a verb that does not fit its argument is written with the
// argument's kind and value, so the line still carries the value.
void appendMismatch(std::string& out, char verb, const logArg& arg) {
    out.append("%!");
    out.push_back(verb);
    out.push_back('(');
    out.append(typeName(arg));
    out.push_back('=');
    appendText(out, arg);
    out.push_back(')');
}

void appendMessage(std::string& out, std::string_view format, std::span<const logArg> args) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            continue;
        }
        // Keeps the ++i below from stepping past the end of format. It breaks rather than returns,
        // so unused arguments are still listed.
        if (i + 1 == format.size()) {
            out.append("%!(NOVERB)");
            break;
        }
        const char verb = format[++i];
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // "%s %s" with the single argument "a" gives "a %!s(MISSING)".
        if (next == args.size()) {
            out.append("%!");
            out.push_back(verb);
            out.append("(MISSING)");
            continue;
        }
        // The argument is used up even when the verb does not fit, so later verbs still get their
        // own.
        const logArg& arg = args[next++];
        // %s and %v take each kind, %d integers only; other verbs count as a mismatch, so %x with
        // 5 gives "%!x(int=5)".
        if (verb == 's' || verb == 'v' || (verb == 'd' && isInteger(arg)))
            appendText(out, arg);
        else
            appendMismatch(out, verb, arg);
    }
    if (next == args.size())
        return;
    // Two unused arguments, the text "a" and the number 2, end the line with "%!(EXTRA string=a,
    // int=2)".
    out.append("%!(EXTRA ");
    for (std::size_t i = next; i < args.size(); ++i) {
        if (i != next)
            out.append(", ");
        out.append(typeName(args[i]));
        out.push_back('=');
        appendText(out, args[i]);
    }
    out.push_back(')');
}

void appendPrefix(std::string& out) {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local struct, whereas localtime would share one static result between
    // threads.
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    const std::size_t size = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    out.append(prefix, size);
}

// Writes all of text to standard error, retrying after partial writes and
// interruptions; gives up silently, as there is nowhere left to report.
void writeAll(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void writeLine(std::string_view format, std::span<const logArg> args) {
    std::string line;
    // 20 is the length of the prefix; the 16 per argument is only an allowance, and a longer line
    // still fits by growing the string.
    line.reserve(20 + format.size() + 16 * args.size());
    appendPrefix(line);
    appendMessage(line, format, args);
    // The prefix is already in line, so back() has a character to read.
    if (line.back() != '\n')
        line.push_back('\n');
    // Held until writeAll returns, since one line may take several writes.
    const std::lock_guard lock(outputMutex());
    writeAll(line);
}

void exitFatal() {
    std::cout.flush();
    std::cerr.flush();
    // Runs exit handlers and static destructors, but not the destructors of locals in the calling
    // functions.
    std::exit(1);
}

}  // namespace quorvel::base::detail

namespace quorvel::base {

void WriteRawLine(std::string_view line) {
    // Copied so that the line break can be added and both go out under one lock; an empty line
    // writes just the break.
    std::string text(line);
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
    const std::lock_guard lock(detail::outputMutex());
    detail::writeAll(text);
}

}  // namespace quorvel::base
