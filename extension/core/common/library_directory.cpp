/*
 * Asks the dynamic loader which file holds this function's own address and cuts that path at its
 * last slash.
 */
#include "library_directory.hpp"

#ifndef __EMSCRIPTEN__
#include <dlfcn.h>
#endif

namespace sovra {

std::string LibraryDirectory() {
#ifdef __EMSCRIPTEN__
	return "";
#else
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(&LibraryDirectory), &info) && info.dli_fname) {
		std::string path = info.dli_fname;
		auto slash = path.rfind('/');
		if (slash != std::string::npos) {
			return path.substr(0, slash);
		}
	}
	return "";
#endif
}

} // namespace sovra
