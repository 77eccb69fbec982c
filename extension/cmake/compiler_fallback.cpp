// Linked only while extension/core/compiler/compiler.cpp does not exist (see CMakeLists.txt):
// every compile is refused with a clear error.
#include "catalog.hpp"
#include "compiler.hpp"

namespace sovra {

CompileResult CompileQuery(const std::string &, const CatalogSnapshot &, const CompileOptions &) {
	throw CompileError("sovra_compile_ast: this build of the extension has no query compiler.");
}

} // namespace sovra
