/*
 * Rethrows the reader's json::JsonError as an OnnxError carrying the same message; other
 * exceptions pass through unchanged.
 */
#include "onnx_json.hpp"

namespace sovra {
namespace onnx {

JsonValue ParseJson(const std::string &text, const std::string &context, const JsonLimits &limits) {
	try {
		return json::ReadJson(text, context, limits);
	} catch (const json::JsonError &error) {
		throw OnnxError(error.what());
	}
}

} // namespace onnx
} // namespace sovra
