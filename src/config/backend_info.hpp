// Which backend new files get on this machine.
#pragma once

#include <nanobind/nanobind.h>

namespace velorunda {

nanobind::dict get_backend_info();

extern const char* const kBackendInfoDoc;

}  // namespace velorunda
