// Mode strings shared by both backends: the path form yields open(2) flags
// (O_CLOEXEC among them, as the built-in open's), the descriptor form only
// validates and derives the append flag.
#pragma once

#include <string_view>

namespace velorunda {

struct OpenMode {
    int open_flags;
    bool append;
};

// Throws std::invalid_argument with "Invalid mode: missing mode character" or
// "Invalid mode: cannot combine x and w".
OpenMode parse_path_mode(std::string_view mode);

// Returns the append flag; throws as parse_path_mode.
bool parse_fd_mode(std::string_view mode);

}  // namespace velorunda
