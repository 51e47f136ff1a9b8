#include "thread_backend/open_mode.hpp"

#include <fcntl.h>

#include <stdexcept>

namespace velorunda {

namespace {

constexpr const char* kMissingMode = "Invalid mode: missing mode character";
constexpr const char* kCannotCombineXW = "Invalid mode: cannot combine x and w";

// Which of the mode characters occur anywhere in the string. Every byte is
// examined (the string has a known length, so a NUL is just another byte);
// order, repetitions and other characters do not matter.
struct ModeChars {
    bool plus = false;
    bool read = false;
    bool write = false;
    bool append = false;
    bool exclusive = false;

    explicit ModeChars(std::string_view mode) {
        for (const char c : mode) {
            switch (c) {
                case '+':
                    plus = true;
                    break;
                case 'r':
                    read = true;
                    break;
                case 'w':
                    write = true;
                    break;
                case 'a':
                    append = true;
                    break;
                case 'x':
                    exclusive = true;
                    break;
                default:
                    break;
            }
        }
    }
};

// The flags that the mode's characters ask for.
OpenMode path_mode_flags(std::string_view mode) {
    if (mode.empty()) {
        throw std::invalid_argument(kMissingMode);
    }
    const ModeChars has(mode);
    const int access = has.plus ? O_RDWR : O_WRONLY;
    if (has.exclusive && has.write) {
        throw std::invalid_argument(kCannotCombineXW);
    }
    if (has.exclusive && has.append) {
        // Appending wins over exclusive creation: an existing file is opened.
        return {access | O_CREAT | O_APPEND, true};
    }
    if (has.exclusive) {
        return {access | O_CREAT | O_EXCL, false};
    }
    if (has.write) {
        // 'w' wins over 'r' and 'a'; with 'a' the file is truncated without
        // O_APPEND, and appending is left to the backend's own position.
        return {access | O_CREAT | O_TRUNC, has.append};
    }
    if (has.append) {
        return {access | O_CREAT | O_APPEND, true};
    }
    if (has.read) {
        return {has.plus ? O_RDWR : O_RDONLY, false};
    }
    throw std::invalid_argument(kMissingMode);
}

}  // namespace

OpenMode parse_path_mode(std::string_view mode) {
    const OpenMode parsed = path_mode_flags(mode);
    // As the built-in open's: not inherited by the programs the process starts.
    return {parsed.open_flags | O_CLOEXEC, parsed.append};
}

bool parse_fd_mode(std::string_view mode) {
    if (mode.empty()) {
        throw std::invalid_argument(kMissingMode);
    }
    const ModeChars has(mode);
    if (has.exclusive && has.write) {
        throw std::invalid_argument(kCannotCombineXW);
    }
    if (!has.read && !has.write && !has.append && !has.exclusive) {
        throw std::invalid_argument(kMissingMode);
    }
    return has.append;
}

}  // namespace velorunda
