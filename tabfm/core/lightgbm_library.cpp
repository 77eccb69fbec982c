/*
 * Finds LightGBM's shared library at run time and binds its C functions into one table that the
 * whole process shares. OpenLightGbm holds a mutex while it asks FindLightGbmLibrary for a path: a
 * copy already mapped into the process wins, then the first candidate folder that holds the file.
 * The table is stored only after each symbol has resolved, so a failed call caches nothing and the
 * next call searches again.
 */
#include "lightgbm_library.hpp"

#include "tabfm_core.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <vector>

namespace tabfm {

namespace {

#ifdef __APPLE__
const char *const kLibraryName = "lib_lightgbm.dylib";
#else
const char *const kLibraryName = "lib_lightgbm.so";
#endif

bool IsFile(const std::string &path) {
	struct stat info;
	return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string Dirname(const std::string &path) {
	// "/a/b" gives "/a" and "/a" gives "", which is what ends the upward walk in
	// CandidateSitePackages.
	auto slash = path.find_last_of('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Directories that may hold the `lightgbm` package: the site-packages folders of
// the files mapped into this process (DuckDB's Python module among them), then
// the folders above this extension's own file.
std::vector<std::string> CandidateSitePackages(std::string &already_loaded) {
	std::vector<std::string> dirs;
	auto add = [&](const std::string &dir) {
		if (dir.empty()) {
			return;
		}
		for (auto &known : dirs) {
			if (known == dir) {
				return;
			}
		}
		dirs.push_back(dir);
	};
	// Where /proc does not exist the stream fails to open, the loop is skipped, and only the walk
	// from dladdr supplies folders.
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line)) {
		auto slash = line.find('/');
		if (slash == std::string::npos) {
			continue;
		}
		std::string path = line.substr(slash);
		std::string suffix = std::string("/lightgbm/lib/") + kLibraryName;
		// The size test comes first so that the subtraction below cannot wrap.
		if (already_loaded.empty() && path.size() > suffix.size() &&
		    path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
			already_loaded = path;
		}
		for (const char *marker : {"/site-packages/", "/dist-packages/"}) {
			auto at = path.find(marker);
			if (at != std::string::npos) {
				// Cuts before the marker's last slash: "/v/site-packages/duckdb/x.so" gives
				// "/v/site-packages".
				add(path.substr(0, at + std::string(marker).size() - 1));
			}
		}
	}
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(&CandidateSitePackages), &info) && info.dli_fname) {
		std::string dir = Dirname(info.dli_fname);
		while (!dir.empty()) {
			add(dir);
			dir = Dirname(dir);
		}
	}
	return dirs;
}

} // namespace

std::string FindLightGbmLibrary() {
	std::string loaded;
	auto dirs = CandidateSitePackages(loaded);
	if (!loaded.empty()) {
		return loaded;
	}
	for (auto &dir : dirs) {
		std::string path = dir + "/lightgbm/lib/" + kLibraryName;
		if (IsFile(path)) {
			return path;
		}
	}
	return std::string();
}

const LightGbm &OpenLightGbm(const std::string &fn) {
	static std::mutex mutex;
	static LightGbm *library = nullptr;
	std::lock_guard<std::mutex> guard(mutex);
	if (library) {
		return *library;
	}
	std::string path = FindLightGbmLibrary();
	// Without a path, the bare file name leaves the search to the dynamic loader. RTLD_LOCAL keeps
	// the library's symbols from resolving those of libraries loaded later.
	void *handle = dlopen(path.empty() ? kLibraryName : path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		throw Error(fn + ": LightGBM's library " + kLibraryName +
		            " was not found; install it with `pip install lightgbm==4.7.0` into the Python environment "
		            "that runs DuckDB.");
	}
	auto api = new LightGbm();
	api->path = path.empty() ? kLibraryName : path;
	bool complete = true;
	// The slot's own type supplies the cast. A missing symbol only clears `complete`, so the check
	// after the last bind covers them all.
	auto bind = [&](auto &slot, const char *name) {
		slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
		complete = complete && slot != nullptr;
	};
	bind(api->GetLastError, "LGBM_GetLastError");
	bind(api->DatasetCreateFromMat, "LGBM_DatasetCreateFromMat");
	bind(api->DatasetSetField, "LGBM_DatasetSetField");
	bind(api->DatasetFree, "LGBM_DatasetFree");
	bind(api->BoosterCreate, "LGBM_BoosterCreate");
	bind(api->BoosterUpdateOneIter, "LGBM_BoosterUpdateOneIter");
	bind(api->BoosterPredictForMat, "LGBM_BoosterPredictForMat");
	bind(api->BoosterFree, "LGBM_BoosterFree");
	if (!complete) {
		delete api;
		throw Error(fn + ": the LightGBM library at " + path +
		            " lacks functions of its C API; install a matching release with `pip install lightgbm==4.7.0`.");
	}
	// Kept open for the life of the process, like the wheel's own Python binding does.
	library = api;
	return *library;
}

} // namespace tabfm
