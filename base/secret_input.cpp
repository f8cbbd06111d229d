#include "base/secret_input.h"

#include "base/regular_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace {

// Drops the carriage return of a line that came from a Windows editor.
void TrimCarriageReturn(SecureBytes& line) {
    if (!line.empty() && line.view().back() == '\r') {
        SecureBytes trimmed(line.view().substr(0, line.size() - 1));
        line = std::move(trimmed);
    }
}

using Reason = SecretUnavailable::Reason;
using From = SecretUnavailable::From;

// Where a secret comes from, as the English messages name it.
std::string PlaceOf(From from, const std::string& path) {
    return from == From::kFile ? path : from == From::kStandardInput ? "standard input" : "the terminal";
}

[[noreturn]] void RefuseLongLine(From from, const std::string& path) {
    throw SecretUnavailable(PlaceOf(from, path) + ": the first line is longer than " +
                                std::to_string(kMaxSecretLine) + " bytes",
                            Reason::kLineTooLong, from, path);
}

// Reads one line without its end, of at most kMaxSecretLine bytes; false at end of input with nothing
// read. A longer line is refused after kMaxSecretLine + 1 bytes, whatever the input holds (/dev/zero).
bool ReadLine(std::FILE* in, SecureBytes& line, From from) {
    line.clear();
    bool any = false;
    for (int c; (c = std::fgetc(in)) != EOF;) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (line.size() == kMaxSecretLine + 1) { // room for the '\r' of a Windows line end
            line.clear();
            RefuseLongLine(from, {});
        }
        line.append(static_cast<char>(c));
    }
    TrimCarriageReturn(line);
    if (line.size() > kMaxSecretLine) {
        line.clear();
        RefuseLongLine(from, {});
    }
    return any;
}

// The first line of a named file, read through the guarded reader: a FIFO, a device or a folder is
// refused at once instead of blocking or filling memory.
SecureBytes FirstLineOfFile(const std::string& path, const std::string& what) {
    FileReadOptions options;
    options.limit = kMaxSecretLine + 2; // the line, its '\r' and its '\n'
    options.prefix = true;
    FileReadResult read = ReadRegularFile(path, options);
    if (!read.ok()) {
        std::string cause = DescribeReadFailure(read, options.limit);
        if (read.status == FileReadResult::Status::NotRegular) {
            cause += " (give - to read standard input)";
        }
        SecretUnavailable refusal("cannot read the " + what + " from " + path + ": " + cause,
                                  Reason::kUnreadable, From::kFile, path);
        refusal.read = std::move(read);
        refusal.limit = options.limit;
        throw refusal;
    }
    SecureBytes content(read.bytes);
    SecureWipe(read.bytes.data(), read.bytes.size());
    if (content.empty()) {
        throw SecretUnavailable("the file " + path + " holds no " + what, Reason::kEmpty, From::kFile, path);
    }
    const std::string_view text = content.view();
    const std::size_t end = text.find('\n');
    SecureBytes line(text.substr(0, end));
    TrimCarriageReturn(line);
    if (line.size() > kMaxSecretLine || (end == std::string_view::npos && text.size() > kMaxSecretLine + 1)) {
        RefuseLongLine(From::kFile, path);
    }
    return line;
}

SecureBytes PromptOnce(const std::string& prompt) {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) {
        throw SecretUnavailable("no terminal to ask for a secret on", Reason::kNoTerminal, From::kTerminal);
    }
    const int fd = ::fileno(tty);
    struct termios saved {};
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.c_str(), tty);
    std::fflush(tty);
    SecureBytes pin;
    bool got = false;
    try {
        got = ReadLine(tty, pin, From::kTerminal);
    } catch (...) {
        if (isTerminal) {
            ::tcsetattr(fd, TCSAFLUSH, &saved);
        }
        std::fclose(tty);
        throw;
    }
    if (isTerminal) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    }
    std::fclose(tty);
    if (!got) {
        throw SecretUnavailable("nothing was typed", Reason::kNothingTyped, From::kTerminal);
    }
    return pin;
}

} // namespace

SecureBytes ReadSecret(const SecretSource& source, const SecretName& name, TypedTwice twice) {
    const std::string& what = name.what;
    if (source.file == "-") {
        SecureBytes pin;
        if (!ReadLine(stdin, pin, From::kStandardInput)) {
            throw SecretUnavailable("standard input holds no " + what, Reason::kEmpty, From::kStandardInput);
        }
        return pin;
    }
    if (!source.file.empty()) {
        return FirstLineOfFile(source.file, what);
    }
    if (!source.environment.empty()) {
        if (const char* value = std::getenv(source.environment.c_str())) {
            return SecureBytes(value);
        }
    }
    if (!::isatty(STDIN_FILENO)) {
        throw SecretUnavailable("no " + what + " given: set " + source.environment +
                                    ", name a file, or run in a terminal",
                                Reason::kNotGiven, From::kNowhere);
    }
    SecureBytes first = PromptOnce(name.prompt.empty() ? what + ": " : name.prompt);
    if (twice == TypedTwice::kNo) {
        return first;
    }
    SecureBytes again = PromptOnce(name.again.empty() ? what + " again: " : name.again);
    if (!(first == again)) {
        throw SecretMismatch("the two " + what + "s typed differ");
    }
    return first;
}

SecureBytes ReadSecret(const SecretSource& source, const std::string& what, TypedTwice twice) {
    return ReadSecret(source, SecretName{what}, twice);
}
