// Module functions behind velorunda.os: filesystem calls completed as futures
// of the running loop. Paths arrive encoded (bytes); the package converts the
// caller's arguments and passes the objects errors must name.
#pragma once

#include <nanobind/nanobind.h>

void register_fs_functions(nanobind::module_& m);
