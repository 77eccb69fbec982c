/*
 * Opens ONNX sessions, reusing a cached one where it can. OpenSession reads the model file once,
 * and the same bytes serve for the cache lookup, the new session and the cache entry, so the three
 * cannot disagree. Without a cache, ReadModelFile is not called and the session is opened from the
 * path.
 */
#include "onnx_sessions.hpp"

#include <fstream>

namespace sovra {
namespace onnx {

std::optional<std::string> ReadModelFile(const std::string &path) {
	std::ifstream file(path, std::ios::binary);
	if (!file.good()) {
		return std::nullopt;
	}
	std::string bytes;
	char buffer[1 << 16];
	// The last block is usually short: read then fails while gcount is above zero. A 70000-byte
	// file gives 65536 bytes, then 4464.
	while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
		bytes.append(buffer, static_cast<size_t>(file.gcount()));
	}
	if (file.bad() || !file.eof() || bytes.empty()) {
		return std::nullopt;  // a folder opens but reads as nothing
	}
	return bytes;
}

bool MayNameOtherFiles(const std::string &bytes) {
	// A tensor stored outside the model lists its file under the key "location" (which the format requires).
	return bytes.find("location") != std::string::npos;
}

std::shared_ptr<OnnxSession> OpenSession(SessionCache *cache, const std::string &library_path,
                                         const std::string &model_path, const std::string &function_name,
                                         int intra_op_threads) {
	std::optional<std::string> bytes = cache ? ReadModelFile(model_path) : std::nullopt;
	if (!bytes || MayNameOtherFiles(*bytes)) {
		return std::make_shared<OnnxSession>(library_path, model_path, function_name, intra_op_threads);
	}
	std::string use = function_name + "/" + std::to_string(intra_op_threads);
	if (auto kept = cache->Find(use, model_path, *bytes)) {
		return kept;
	}
	auto session = std::make_shared<OnnxSession>(library_path, *bytes, model_path, function_name, intra_op_threads);
	// The bytes are moved only here, after the session has been built from them.
	cache->Keep(use, model_path, std::move(*bytes), session);
	return session;
}

} // namespace onnx
} // namespace sovra
