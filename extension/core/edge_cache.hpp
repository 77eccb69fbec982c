// Adjacency learnt from sovra_add_edge calls, per (table, first column, second
// column). A hint only: deletions are never announced, so it never answers queries.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace sovra {

class EdgeCache {
public:
	void Add(const std::string &table, const std::string &first_column, const std::string &second_column,
	         const std::string &first_value, const std::string &second_value);
	// Values seen with first_value, in text order.
	std::vector<std::string> Neighbours(const std::string &table, const std::string &first_column,
	                                    const std::string &second_column, const std::string &first_value) const;
	size_t EdgeCount() const;
	void Clear();

private:
	using Key = std::tuple<std::string, std::string, std::string>;
	mutable std::mutex mutex_;
	std::map<Key, std::map<std::string, std::set<std::string>>> adjacency_;
	size_t edge_count_ = 0;
};

} // namespace sovra
