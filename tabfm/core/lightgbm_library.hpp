// LightGBM's C API, opened on first use from the lib_lightgbm that the
// installed `lightgbm` wheel ships (never linked).
#pragma once

#include <LightGBM/c_api.h>

#include <string>

namespace tabfm {

struct LightGbm {
	decltype(&LGBM_GetLastError) GetLastError = nullptr;
	decltype(&LGBM_DatasetCreateFromMat) DatasetCreateFromMat = nullptr;
	decltype(&LGBM_DatasetSetField) DatasetSetField = nullptr;
	decltype(&LGBM_DatasetFree) DatasetFree = nullptr;
	decltype(&LGBM_BoosterCreate) BoosterCreate = nullptr;
	decltype(&LGBM_BoosterUpdateOneIter) BoosterUpdateOneIter = nullptr;
	decltype(&LGBM_BoosterPredictForMat) BoosterPredictForMat = nullptr;
	decltype(&LGBM_BoosterFree) BoosterFree = nullptr;
	std::string path;
};

// The library, opened once per process; raises an error naming `fn` and
// `pip install lightgbm` when it cannot be found.
const LightGbm &OpenLightGbm(const std::string &fn);

// Where the library would be looked for, in order (for messages and tests).
std::string FindLightGbmLibrary();

} // namespace tabfm
