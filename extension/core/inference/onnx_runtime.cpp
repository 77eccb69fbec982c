/*
 * Opens the ONNX Runtime library at run time and wraps its C API in sessions that turn failed
 * calls into OnnxError. The first load that succeeds is kept in one process-wide pointer behind a
 * mutex, and later sessions share its API table and environment. Open builds a session, which can
 * then be asked for names, types and metadata, or run. The C API reports failure through an
 * OrtStatus that has to be released, and its objects are released by hand, so the order of
 * releases and throws matters throughout.
 */
#include "onnx_runtime.hpp"

#include "onnx_json.hpp"
#include "onnxruntime_c_api.h"

#include "library_directory.hpp"

#ifndef __EMSCRIPTEN__
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <mutex>
#include <utility>

namespace sovra {
namespace onnx {

namespace {

struct Runtime {
	const OrtApi *api = nullptr;
	OrtEnv *env = nullptr;
	std::string path;
};

// Held during the whole search, so two threads making the first call cannot both load a library
// and create an environment.
std::mutex runtime_mutex;
Runtime *loaded_runtime = nullptr;  // kept for the life of the process, as the library is

#ifdef __EMSCRIPTEN__
// Leaves loaded_runtime null, so each later call comes back here and gets the same error text.
Runtime *TryLoad(const std::string &, std::string &error) {
	error = "the browser build cannot open native libraries";
	return nullptr;
}
#else
// On failure this returns null with `error` set and leaves the handle open for the caller to
// close. On success the handle must stay open, because the API table points into the library.
Runtime *FromHandle(void *handle, const std::string &path, std::string &error) {
	using GetApiBase = const OrtApiBase *(*)();
	auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
	if (!get_base) {
		error = path + " does not export OrtGetApiBase";
		return nullptr;
	}
	const OrtApiBase *base = get_base();
	// GetApi returns null when the library is too old to know the requested version; the version
	// string is then read for the message.
	const OrtApi *api = base ? base->GetApi(kOrtApiVersion) : nullptr;
	if (!api) {
		std::string version = base && base->GetVersionString ? base->GetVersionString() : "unknown";
		error = path + " (ONNX Runtime " + version + ") does not offer C API version " + std::to_string(kOrtApiVersion);
		return nullptr;
	}
	// Without this the runtime writes telemetry files under the user's home directory.
	setenv("ORT_DISABLE_TELEMETRY", "1", 1);
	OrtEnv *env = nullptr;
	OrtStatus *status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "sovra", &env);
	if (status) {
		error = path + ": could not create the ONNX Runtime environment: " + api->GetErrorMessage(status);
		api->ReleaseStatus(status);
		return nullptr;
	}
	// A failure here is not fatal: the status is only released and the runtime is still used.
	status = api->DisableTelemetryEvents(env);
	if (status) {
		api->ReleaseStatus(status);
	}
	auto runtime = new Runtime();
	runtime->api = api;
	runtime->env = env;
	runtime->path = path;
	return runtime;
}

// Tries the candidates in order and returns the first that yields a working API. A library that
// opens but is refused does not end the search.
Runtime *TryLoad(const std::string &library_path, std::string &error) {
	std::vector<std::pair<std::string, int>> candidates;
	if (!library_path.empty()) {
		candidates.emplace_back(library_path, RTLD_NOW | RTLD_LOCAL);
	}
	// With RTLD_NOLOAD, dlopen returns a handle only if the library is already in the process, and
	// loads nothing otherwise.
	candidates.emplace_back("libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
	candidates.emplace_back("libonnxruntime.so", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
	std::string own = LibraryDirectory();
	if (!own.empty()) {
		candidates.emplace_back(own + "/libonnxruntime.so", RTLD_NOW | RTLD_LOCAL);
	}
	std::string tried;
	std::string refused;
	for (auto &candidate : candidates) {
		void *handle = dlopen(candidate.first.c_str(), candidate.second);
		if (!handle) {
			// A copy that is merely not loaded yet is no failed attempt, so it is left out of the
			// message. With no path given and no own directory, the text reads "tried nothing".
			if (!(candidate.second & RTLD_NOLOAD)) {
				tried += (tried.empty() ? "" : ", ") + candidate.first;
			}
			continue;
		}
		std::string why;
		Runtime *runtime = FromHandle(handle, candidate.first, why);
		if (runtime) {
			return runtime;
		}
		refused += (refused.empty() ? "" : "; ") + why;
		// Gives back the reference taken by dlopen; a copy that others in the process hold stays
		// loaded.
		dlclose(handle);
	}
	error = "no ONNX Runtime library could be opened (tried " + (tried.empty() ? std::string("nothing") : tried) + ")";
	if (!refused.empty()) {
		error += "; refused: " + refused;
	}
	return nullptr;
}
#endif

// Once a load has succeeded, `library_path` is ignored and `error` is left untouched. After a
// failure the pointer is still null, so the next call searches again, perhaps with another path.
const Runtime *Load(const std::string &library_path, std::string &error) {
	std::lock_guard<std::mutex> guard(runtime_mutex);
	if (!loaded_runtime) {
		loaded_runtime = TryLoad(library_path, error);
	}
	return loaded_runtime;
}

// Consumes the status. The message text belongs to it and must be copied before the release.
[[noreturn]] void ThrowStatus(const OrtApi *api, OrtStatus *status, const std::string &what) {
	std::string message = api->GetErrorMessage(status);
	api->ReleaseStatus(status);
	throw OnnxError(what + ": " + message);
}

} // namespace

bool OnnxRuntimeAvailable(const std::string &library_path) {
	try {
		std::string error;
		// The error text is dropped here; RequireOnnxRuntime is the call that reports it.
		return Load(library_path, error) != nullptr;
	} catch (...) {
		return false;
	}
}

void RequireOnnxRuntime(const std::string &library_path, const std::string &function_name) {
	std::string error;
	if (!Load(library_path, error)) {
		throw OnnxError(function_name + ": ONNX Runtime is not available: " + error +
		                ". Install it with pip install onnxruntime (the package then hands its library over), or "
		                "SET sovra_onnxruntime_override_path = '<path of libonnxruntime.so>'.");
	}
}

// What one session needs for its calls. Only `session` is owned, and ~OnnxSession releases it; the
// API table and the default allocator belong to the runtime and are not released.
struct OnnxSession::Impl {
	const OrtApi *api = nullptr;
	OrtSession *session = nullptr;
	OrtAllocator *allocator = nullptr;
	std::string function_name;

	// A null status means success; any other is released and thrown. Callers must release the C
	// objects they hold first, or have a catch block that does so, because this may not return.
	void Check(OrtStatus *status, const std::string &what) const {
		if (status) {
			ThrowStatus(api, status, function_name + ": " + what);
		}
	}

	// Takes over a string that the runtime allocated: copies it, then frees it with the allocator
	// it came from. A failed free is ignored, since the copy is already made, and null gives an
	// empty string.
	std::string TakeString(char *text) const {
		std::string result = text ? text : "";
		if (text) {
			OrtStatus *status = api->AllocatorFree(allocator, text);
			if (status) {
				api->ReleaseStatus(status);
			}
		}
		return result;
	}

	// The dimensions and element type of a tensor the model returned.
	ONNXTensorElementDataType TensorShape(OrtValue *value, std::vector<int64_t> &dimensions) const {
		OrtTensorTypeAndShapeInfo *shape = nullptr;
		Check(api->GetTensorTypeAndShape(value, &shape), "could not read the output's shape");
		size_t dims = 0;
		dimensions.clear();
		// The status is carried from step to step, each running only if the last succeeded, so
		// that `shape` is released once before Check can throw. An output of 4 rows and 9 columns
		// gives dims 2 and dimensions {4, 9}; a scalar gives an empty list.
		OrtStatus *status = api->GetDimensionsCount(shape, &dims);
		ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
		if (!status) {
			dimensions.resize(dims);
			status = api->GetDimensions(shape, dimensions.data(), dims);
		}
		if (!status) {
			status = api->GetTensorElementType(shape, &element);
		}
		api->ReleaseTensorTypeAndShapeInfo(shape);
		Check(status, "could not read the output's shape");
		return element;
	}
};

OnnxSession::OnnxSession(const std::string &library_path, const std::string &model_path,
                         const std::string &function_name, int intra_op_threads)
    : impl_(new Impl()) {
	Open(library_path, nullptr, model_path, function_name, intra_op_threads);
}

OnnxSession::OnnxSession(const std::string &library_path, const std::string &model_bytes,
                         const std::string &model_path, const std::string &function_name, int intra_op_threads)
    : impl_(new Impl()) {
	Open(library_path, &model_bytes, model_path, function_name, intra_op_threads);
}

// With null `model_bytes` the runtime reads the file itself; otherwise the model comes from memory
// and `model_path` serves only the error message.
void OnnxSession::Open(const std::string &library_path, const std::string *model_bytes, const std::string &model_path,
                       const std::string &function_name, int intra_op_threads) {
	RequireOnnxRuntime(library_path, function_name);
	std::string error;
	// RequireOnnxRuntime has thrown if nothing could be loaded, so this call returns the stored
	// runtime and never null.
	const Runtime *runtime = Load(library_path, error);
	impl_->api = runtime->api;
	impl_->function_name = function_name;
	const OrtApi *api = runtime->api;
	impl_->Check(api->GetAllocatorWithDefaultOptions(&impl_->allocator), "no default allocator");
	OrtSessionOptions *options = nullptr;
	impl_->Check(api->CreateSessionOptions(&options), "could not create session options");
	// Releases the options before throwing, because ThrowStatus does not return and nothing else
	// frees them.
	auto set = [&](OrtStatus *status, const char *what) {
		if (status) {
			api->ReleaseSessionOptions(options);
			ThrowStatus(api, status, function_name + ": " + what);
		}
	};
	if (intra_op_threads > 0) {
		set(api->SetIntraOpNumThreads(options, intra_op_threads), "could not set the session's thread count");
	}
	// No memory pool kept between runs (it would hold the largest run's working memory for as long as
	// the session lives), and so no allocation plan remembered per input shape either.
	set(api->DisableCpuMemArena(options), "could not set the session's memory options");
	set(api->DisableMemPattern(options), "could not set the session's memory options");
	OrtStatus *status = model_bytes ? api->CreateSessionFromArray(runtime->env, model_bytes->data(), model_bytes->size(),
	                                                              options, &impl_->session)
	                                : api->CreateSession(runtime->env, model_path.c_str(), options, &impl_->session);
	// The options are needed only while the session is created, so they are released before the
	// status is looked at, on success and failure alike.
	api->ReleaseSessionOptions(options);
	if (status) {
		ThrowStatus(api, status, function_name + ": could not open the ONNX model '" + model_path + "'");
	}
}

// Does not run when a constructor throws. No session leaks then, as creating it is the last step
// in Open that can fail, and the impl_ member is still freed.
OnnxSession::~OnnxSession() {
	if (impl_ && impl_->session) {
		impl_->api->ReleaseSession(impl_->session);
	}
}

// Names come in index order, so names[i] belongs to InputInfo(i); CheckQuantileSignature depends
// on this pairing.
std::vector<std::string> OnnxSession::InputNames() const {
	size_t count = 0;
	impl_->Check(impl_->api->SessionGetInputCount(impl_->session, &count), "could not read the model's inputs");
	std::vector<std::string> names;
	for (size_t i = 0; i < count; i++) {
		char *name = nullptr;
		impl_->Check(impl_->api->SessionGetInputName(impl_->session, i, impl_->allocator, &name),
		             "could not read the model's inputs");
		names.push_back(impl_->TakeString(name));
	}
	return names;
}

std::vector<std::string> OnnxSession::OutputNames() const {
	size_t count = 0;
	impl_->Check(impl_->api->SessionGetOutputCount(impl_->session, &count), "could not read the model's outputs");
	std::vector<std::string> names;
	for (size_t i = 0; i < count; i++) {
		char *name = nullptr;
		impl_->Check(impl_->api->SessionGetOutputName(impl_->session, i, impl_->allocator, &name),
		             "could not read the model's outputs");
		names.push_back(impl_->TakeString(name));
	}
	return names;
}

namespace {

// Hands the status back instead of throwing, so that the caller can release `type_info` first.
// `tensor` is a view into `type_info` and is not released on its own.
TensorInfo ReadTensorInfo(const OrtApi *api, OrtTypeInfo *type_info, OrtStatus *&status) {
	TensorInfo result;
	const OrtTensorTypeAndShapeInfo *tensor = nullptr;
	status = api->CastTypeInfoToTensorInfo(type_info, &tensor);
	// For an input or output that is not a tensor, the cast succeeds but leaves `tensor` null. The
	// result then keeps element type 0 and an empty shape.
	if (!status && tensor) {
		ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
		size_t dims = 0;
		status = api->GetTensorElementType(tensor, &element);
		if (!status) {
			status = api->GetDimensionsCount(tensor, &dims);
		}
		if (!status) {
			result.shape.resize(dims);
			status = api->GetDimensions(tensor, result.shape.data(), dims);
		}
		result.element_type = static_cast<int32_t>(element);
	}
	return result;
}

} // namespace

TensorInfo OnnxSession::InputInfo(size_t index) const {
	const OrtApi *api = impl_->api;
	OrtTypeInfo *type_info = nullptr;
	impl_->Check(api->SessionGetInputTypeInfo(impl_->session, index, &type_info), "could not read an input's type");
	OrtStatus *status = nullptr;
	TensorInfo result = ReadTensorInfo(api, type_info, status);
	// Comes before Check, which would otherwise leave the type info behind when it throws.
	api->ReleaseTypeInfo(type_info);
	impl_->Check(status, "could not read an input's type");
	return result;
}

TensorInfo OnnxSession::OutputInfo(size_t index) const {
	const OrtApi *api = impl_->api;
	OrtTypeInfo *type_info = nullptr;
	impl_->Check(api->SessionGetOutputTypeInfo(impl_->session, index, &type_info), "could not read an output's type");
	OrtStatus *status = nullptr;
	TensorInfo result = ReadTensorInfo(api, type_info, status);
	api->ReleaseTypeInfo(type_info);
	impl_->Check(status, "could not read an output's type");
	return result;
}

std::optional<std::string> OnnxSession::Metadata(const std::string &key) const {
	const OrtApi *api = impl_->api;
	OrtModelMetadata *metadata = nullptr;
	impl_->Check(api->SessionGetModelMetadata(impl_->session, &metadata), "could not read the model's metadata");
	char *value = nullptr;
	OrtStatus *status = api->ModelMetadataLookupCustomMetadataMap(metadata, impl_->allocator, key.c_str(), &value);
	// The value found is a separate allocation, so the metadata can go before it is read.
	api->ReleaseModelMetadata(metadata);
	impl_->Check(status, "could not read the model's metadata");
	// A missing key is no error: the lookup succeeds and leaves `value` null.
	if (!value) {
		return std::nullopt;
	}
	return impl_->TakeString(value);
}

// Binds by position: the model's input 0 gets x and input 1 gets the edges, whatever their names.
// `x` holds rows * width floats and `edges` 2 * edge_count integers: the edges 0-1, 1-2 and 2-0
// are {0, 1, 2, 1, 2, 0} with edge_count 3.
std::vector<float> OnnxSession::Run(std::vector<float> &x, int64_t rows, int64_t width, std::vector<int64_t> &edges,
                                    int64_t edge_count, int64_t &out_rows, int64_t &out_width) {
	const OrtApi *api = impl_->api;
	OrtMemoryInfo *memory = nullptr;
	impl_->Check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), "no CPU memory info");
	OrtValue *inputs[2] = {nullptr, nullptr};
	OrtValue *output = nullptr;
	// Skips what is still null, so it fits a failure at any step below as well as success.
	auto release = [&]() {
		for (auto *value : inputs) {
			if (value) {
				api->ReleaseValue(value);
			}
		}
		if (output) {
			api->ReleaseValue(output);
		}
		api->ReleaseMemoryInfo(memory);
	};
	try {
		// ONNX Runtime does not accept a null data pointer, even for an empty tensor.
		float empty_x = 0.0f;
		int64_t empty_edges = 0;
		int64_t x_shape[2] = {rows, width};
		int64_t e_shape[2] = {2, edge_count};
		// The tensor wraps the caller's buffer without copying it, so `x` must stay in place until
		// the run ends; releasing the tensor does not free the buffer.
		impl_->Check(api->CreateTensorWithDataAsOrtValue(memory, x.empty() ? &empty_x : x.data(),
		                                                 x.size() * sizeof(float), x_shape, 2,
		                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]),
		             "could not build the input x");
		impl_->Check(api->CreateTensorWithDataAsOrtValue(memory, edges.empty() ? &empty_edges : edges.data(),
		                                                 edges.size() * sizeof(int64_t), e_shape, 2,
		                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[1]),
		             "could not build the input edge_index");
		auto input_names = InputNames();
		auto output_names = OutputNames();
		// These pointers refer to the strings in input_names, which must outlive the run. A model
		// with fewer than two inputs makes at() throw, and the catch block below releases the
		// tensors.
		const char *in_names[2] = {input_names.at(0).c_str(), input_names.at(1).c_str()};
		const char *out_names[1] = {output_names.at(0).c_str()};
		// `output` is null on entry, which tells the runtime to allocate the result itself.
		impl_->Check(api->Run(impl_->session, nullptr, in_names, inputs, 2, out_names, 1, &output),
		             "running the network failed");
		std::vector<int64_t> out_shape;
		ONNXTensorElementDataType element = impl_->TensorShape(output, out_shape);
		if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || out_shape.size() != 2) {
			throw OnnxError(impl_->function_name + ": the model's output is not a FLOAT32 matrix [nodes, classes].");
		}
		out_rows = out_shape[0];
		out_width = out_shape[1];
		float *data = nullptr;
		impl_->Check(api->GetTensorMutableData(output, reinterpret_cast<void **>(&data)), "could not read the output");
		// The data belongs to `output`, so it is copied before the release. A [4, 3] answer gives
		// 12 floats, row by row.
		std::vector<float> result(data, data + out_rows * out_width);
		release();
		return result;
	} catch (...) {
		release();
		throw;
	}
}

std::vector<float> OnnxSession::RunFloat(const std::vector<FloatInput> &inputs, const std::string &output_name,
                                         std::vector<int64_t> &out_shape) {
	const OrtApi *api = impl_->api;
	OrtMemoryInfo *memory = nullptr;
	impl_->Check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), "no CPU memory info");
	// Starts as all nulls, so that release() skips the inputs not yet built when one of them
	// fails.
	std::vector<OrtValue *> values(inputs.size(), nullptr);
	OrtValue *output = nullptr;
	auto release = [&]() {
		for (auto *value : values) {
			if (value) {
				api->ReleaseValue(value);
			}
		}
		if (output) {
			api->ReleaseValue(output);
		}
		api->ReleaseMemoryInfo(memory);
	};
	try {
		// ONNX Runtime does not accept a null data pointer, even for an empty tensor.
		float empty = 0.0f;
		std::vector<const char *> names;
		for (size_t i = 0; i < inputs.size(); i++) {
			const FloatInput &input = inputs[i];
			// Elements are the product of the dimensions: [3, 2] gives 6, or 24 bytes, and one
			// dimension of 0 gives 0.
			size_t count = 1;
			for (int64_t dim : input.shape) {
				count *= static_cast<size_t>(dim);
			}
			// The C API takes a non-const pointer even for data it only reads, hence the cast.
			void *data = const_cast<float *>(count && input.data ? input.data : &empty);
			impl_->Check(api->CreateTensorWithDataAsOrtValue(memory, data, count * sizeof(float), input.shape.data(),
			                                                 input.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
			                                                 &values[i]),
			             "could not build the input " + input.name);
			// `input` is a reference into the caller's vector, so the pointer stays valid for the
			// run; with a copy it would dangle after each iteration.
			names.push_back(input.name.c_str());
		}
		const char *out_names[1] = {output_name.c_str()};
		impl_->Check(api->Run(impl_->session, nullptr, names.data(), values.data(), values.size(), out_names, 1, &output),
		             "running the model failed");
		ONNXTensorElementDataType element = impl_->TensorShape(output, out_shape);
		if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
			throw OnnxError(impl_->function_name + ": the model's output " + output_name + " is not FLOAT32.");
		}
		size_t count = 1;
		for (int64_t dim : out_shape) {
			count *= static_cast<size_t>(dim < 0 ? 0 : dim);
		}
		float *data = nullptr;
		// For an empty output `data` stays null, and the range below then yields an empty vector.
		if (count) {
			impl_->Check(api->GetTensorMutableData(output, reinterpret_cast<void **>(&data)), "could not read the output");
		}
		std::vector<float> result(data, data + (data ? count : 0));
		release();
		return result;
	} catch (...) {
		release();
		throw;
	}
}

} // namespace onnx
} // namespace sovra
