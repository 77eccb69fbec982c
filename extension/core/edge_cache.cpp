#include "edge_cache.hpp"

namespace sovra {

void EdgeCache::Add(const std::string &table, const std::string &first_column, const std::string &second_column,
                    const std::string &first_value, const std::string &second_value) {
	std::lock_guard<std::mutex> guard(mutex_);
	if (adjacency_[Key(table, first_column, second_column)][first_value].insert(second_value).second) {
		edge_count_++;
	}
}

std::vector<std::string> EdgeCache::Neighbours(const std::string &table, const std::string &first_column,
                                               const std::string &second_column,
                                               const std::string &first_value) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto it = adjacency_.find(Key(table, first_column, second_column));
	if (it == adjacency_.end()) {
		return {};
	}
	auto values = it->second.find(first_value);
	if (values == it->second.end()) {
		return {};
	}
	return std::vector<std::string>(values->second.begin(), values->second.end());
}

size_t EdgeCache::EdgeCount() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return edge_count_;
}

void EdgeCache::Clear() {
	std::lock_guard<std::mutex> guard(mutex_);
	adjacency_.clear();
	edge_count_ = 0;
}

} // namespace sovra
