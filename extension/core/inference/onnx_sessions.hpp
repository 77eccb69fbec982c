// Sessions kept between calls. Opening a session (reading the file, building and
// optimising the graph) costs more than a run over a small graph, so a database
// keeps the sessions its calls opened and answers a later call over the same
// file from the kept one.
//
// A session is kept with the exact bytes it was opened from, and a call reads the
// file again and is answered from the kept session only when the bytes it read
// are those: a file rewritten in place (whatever its size and modification time)
// opens a new session, which then takes the old one's place. Only files that name
// no other file are kept (a model whose tensors live in files beside it is opened
// from its path on every call, as the runtime reads those files then).
//
// ONNX Runtime lets several threads run one session at once, so a kept session is
// handed out to every call that asks; it stays alive while a call holds it, also
// when the cache has dropped it meanwhile.
#pragma once

#include "onnx_runtime.hpp"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sovra {
namespace onnx {

template <class Session>
class KeptSessions {
public:
	KeptSessions(size_t max_sessions, size_t max_bytes) : max_sessions_(max_sessions), max_bytes_(max_bytes) {
	}

	// The session kept for `use` (the function that opened it and how) over the file at `path` when it was opened
	// from exactly `bytes`; it becomes the most recently used. Null otherwise.
	std::shared_ptr<Session> Find(const std::string &use, const std::string &path, const std::string &bytes) {
		std::lock_guard<std::mutex> guard(mutex_);
		for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
			if (entry->use == use && entry->path == path) {
				if (*entry->bytes != bytes) {
					return nullptr;
				}
				entries_.splice(entries_.end(), entries_, entry);
				return entry->session;
			}
		}
		return nullptr;
	}

	// Keeps `session`, opened from `bytes`, in place of what was kept for the same use and path. The least
	// recently used sessions are dropped while more than max_sessions are kept or their files' bytes
	// together exceed max_bytes; a file above max_bytes alone is not kept.
	void Keep(const std::string &use, const std::string &path, std::string bytes, std::shared_ptr<Session> session) {
		std::lock_guard<std::mutex> guard(mutex_);
		for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
			if (entry->use == use && entry->path == path) {
				bytes_ -= entry->bytes->size();
				entries_.erase(entry);
				break;
			}
		}
		if (bytes.size() > max_bytes_ || max_sessions_ == 0) {
			return;
		}
		bytes_ += bytes.size();
		entries_.push_back(Entry {use, path, std::make_shared<const std::string>(std::move(bytes)), std::move(session)});
		while (entries_.size() > max_sessions_ || bytes_ > max_bytes_) {
			bytes_ -= entries_.front().bytes->size();
			entries_.pop_front();
		}
	}

	size_t Count() const {
		std::lock_guard<std::mutex> guard(mutex_);
		return entries_.size();
	}
	// The kept files' bytes together.
	size_t Bytes() const {
		std::lock_guard<std::mutex> guard(mutex_);
		return bytes_;
	}

private:
	struct Entry {
		std::string use;
		std::string path;
		std::shared_ptr<const std::string> bytes;
		std::shared_ptr<Session> session;
	};
	const size_t max_sessions_;
	const size_t max_bytes_;
	mutable std::mutex mutex_;
	std::list<Entry> entries_;  // least recently used first
	size_t bytes_ = 0;
};

// What a database keeps: a few sessions, of files of 64 MiB together at most (a session holds about its
// file's size again in weights).
class SessionCache : public KeptSessions<OnnxSession> {
public:
	static constexpr size_t MAX_SESSIONS = 4;
	static constexpr size_t MAX_BYTES = size_t(64) << 20;
	SessionCache() : KeptSessions<OnnxSession>(MAX_SESSIONS, MAX_BYTES) {
	}
};

// The whole content of the file at `path`; nullopt when it cannot be read (missing, a folder, unreadable).
std::optional<std::string> ReadModelFile(const std::string &path);

// Whether a model's bytes may name other files (the location of a tensor stored outside the model).
// Errs towards yes: the text "location" anywhere in the bytes counts.
bool MayNameOtherFiles(const std::string &bytes);

// A session over the model at `model_path` for `function_name` with `intra_op_threads` (see OnnxSession):
// the one `cache` kept for the file's current bytes, else a new one, which `cache` then keeps. Without a
// cache, or for a file that cannot be read whole or may name other files, a session opened from the path.
std::shared_ptr<OnnxSession> OpenSession(SessionCache *cache, const std::string &library_path,
                                         const std::string &model_path, const std::string &function_name,
                                         int intra_op_threads);

} // namespace onnx
} // namespace sovra
