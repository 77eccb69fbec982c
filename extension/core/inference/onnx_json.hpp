// The inference's configuration texts are read with the extension's JSON reader; its errors
// reach the caller as OnnxError.
#pragma once

#include "json_text.hpp"

#include <stdexcept>
#include <string>

namespace sovra {
namespace onnx {

class OnnxError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

using json::AppendUtf8;
using json::JsonLimits;
using json::JsonValue;

// json::ReadJson, throwing OnnxError.
JsonValue ParseJson(const std::string &text, const std::string &context, const JsonLimits &limits = JsonLimits());

} // namespace onnx
} // namespace sovra
