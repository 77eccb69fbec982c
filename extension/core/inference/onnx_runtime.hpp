// ONNX Runtime through its C API, opened at run time: the library is never
// linked. It is searched once per process (again while no attempt succeeded):
// the given path (the package hands over the library of the installed
// `onnxruntime` wheel), a copy already loaded in the process, a copy beside this
// extension's file. It is opened with local symbol binding, so another copy in
// the process (another extension's) cannot clash with it. The wheel's library
// exports only OrtGetApiBase; the extension asks it for API version 17.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sovra {
namespace onnx {

constexpr uint32_t kOrtApiVersion = 17;

// Whether a usable library is loaded (loading it now when needed). Never throws.
bool OnnxRuntimeAvailable(const std::string &library_path);

// Loads the library or throws OnnxError naming `function_name`, what was tried and how to fix it.
void RequireOnnxRuntime(const std::string &library_path, const std::string &function_name);

struct TensorInfo {
	int32_t element_type = 0;     // ONNX element type (1 FLOAT32, 7 INT64)
	std::vector<int64_t> shape;  // -1 for a variable axis
};

// One inference session over a model file. `intra_op_threads` 0 leaves the number of threads an
// operator may use to the runtime; 1 runs every operator on the calling thread. A run's working memory
// is freed when the run ends (the session keeps no memory pool between runs), so that a session kept
// for later calls holds no more than its model.
class OnnxSession {
public:
	OnnxSession(const std::string &library_path, const std::string &model_path, const std::string &function_name,
	            int intra_op_threads = 0);
	// The same over the bytes of the model file at `model_path` (named in errors); the bytes may go
	// once the session is made.
	OnnxSession(const std::string &library_path, const std::string &model_bytes, const std::string &model_path,
	            const std::string &function_name, int intra_op_threads);
	~OnnxSession();
	OnnxSession(const OnnxSession &) = delete;
	OnnxSession &operator=(const OnnxSession &) = delete;

	std::vector<std::string> InputNames() const;
	std::vector<std::string> OutputNames() const;
	TensorInfo InputInfo(size_t index) const;
	TensorInfo OutputInfo(size_t index) const;
	// A value of the model's custom metadata, if present.
	std::optional<std::string> Metadata(const std::string &key) const;

	// Runs x FLOAT32 [rows, width] and edge_index INT64 [2, edges] (edge data: sources then
	// targets) and returns output 0 as FLOAT32 [rows', out_width].
	std::vector<float> Run(std::vector<float> &x, int64_t rows, int64_t width, std::vector<int64_t> &edges,
	                       int64_t edge_count, int64_t &out_rows, int64_t &out_width);

	// A FLOAT32 input by name; the data is read, never written.
	struct FloatInput {
		std::string name;
		const float *data = nullptr;
		std::vector<int64_t> shape;
	};
	// Runs the named FLOAT32 inputs and returns the output `output_name`, which must be
	// FLOAT32, with its shape in `out_shape`.
	std::vector<float> RunFloat(const std::vector<FloatInput> &inputs, const std::string &output_name,
	                            std::vector<int64_t> &out_shape);

private:
	void Open(const std::string &library_path, const std::string *model_bytes, const std::string &model_path,
	          const std::string &function_name, int intra_op_threads);
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

} // namespace onnx
} // namespace sovra
