// The environment seen two ways: what this process's own code and libraries may
// read, and what the children it starts receive.
#pragma once

#include <span>
#include <string_view>

namespace tarmesh::environment {

// Takes the variables named in `names` out of sight of this process's own code
// and libraries for the rest of its life (their entries read as an inert name),
// while every child started later still receives the environment exactly as
// the program got it (see ForChildren). Call once, at start-up, while the
// process has a single thread and before anything changes the environment.
void HideFromThisProcess(std::span<const std::string_view> names);

// The environment a child receives: the one the program got, hidden variables
// included, once HideFromThisProcess has run; before that, the live one.
char* const* ForChildren();

}  // namespace tarmesh::environment
