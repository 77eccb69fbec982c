#pragma once

#include <string>

namespace sovra {

// The directory of the file this code was loaded from (the extension), without a trailing slash; empty
// when it cannot be told or in the browser build. Libraries shipped beside the extension are looked for there.
std::string LibraryDirectory();

} // namespace sovra
