/*
 * Keeps a counter that goes up by one with each recorded change, and notes the count at which each
 * table last moved and at which everything last moved. A reader takes the count before it reads,
 * and what it found stays good until a table it read, or everything, carries a higher one. One
 * mutex guards the counter and both notes, so a check never sees a half-made move. Names pass
 * through TableKey both when noted and when looked up.
 */
#include "data_version.hpp"

#include <algorithm>
#include <cctype>

namespace sovra {

namespace {

std::string Lowered(std::string text) {
	for (auto &ch : text) {
		ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	}
	return text;
}

} // namespace

// A dot inside quotes belongs to the name, so main."Sales.2024" gives sales.2024, while
// Main.Orders gives orders.
std::string DataVersion::TableKey(const std::string &table) {
	std::string lowered = Lowered(table), name;
	bool quoted = false;
	for (size_t at = 0; at < lowered.size(); at++) {
		char c = lowered[at];
		if (c == '"') {
			if (quoted && at + 1 < lowered.size() && lowered[at + 1] == '"') {
				name.push_back(c);  // a doubled quote inside a quoted name
				at++;
			} else {
				quoted = !quoted;
			}
		} else if (c == '.' && !quoted) {
			name.clear();  // a schema or database before it
		} else {
			name.push_back(c);
		}
	}
	return name;
}

uint64_t DataVersion::Mark() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return version_;
}

uint64_t DataVersion::Moved() {
	std::lock_guard<std::mutex> guard(mutex_);
	all_moved_at_ = ++version_;
	// Every table moved with it: what each one moved at before no longer tells anything apart.
	table_moved_at_.clear();
	return version_;
}

// The caller must hold mutex_, which cannot be locked twice by one thread. An empty list still
// raises the version.
uint64_t DataVersion::MoveLocked(const std::vector<std::string> &tables) {
	++version_;
	for (auto &table : tables) {
		table_moved_at_[TableKey(table)] = version_;
	}
	return version_;
}

uint64_t DataVersion::TablesMoved(const std::vector<std::string> &tables) {
	std::lock_guard<std::mutex> guard(mutex_);
	return MoveLocked(tables);
}

std::optional<uint64_t> DataVersion::MoveOwnTables(const std::vector<std::string> &tables, uint64_t since) {
	std::lock_guard<std::mutex> guard(mutex_);
	// Compared before MoveLocked raises version_. With since 5 and version 5 the tables move at 6
	// and 6 is returned; with version 7 they move at 8 and nullopt is returned.
	bool unmoved = version_ == since;
	uint64_t after = MoveLocked(tables);
	if (!unmoved) {
		return std::nullopt;
	}
	return after;
}

bool DataVersion::Holds(uint64_t mark, const std::vector<std::string> &tables) const {
	std::lock_guard<std::mutex> guard(mutex_);
	if (mark == 0 || mark > version_ || all_moved_at_ > mark) {
		return false;
	}
	if (tables.empty()) {
		return version_ == mark;
	}
	for (auto &table : tables) {
		auto found = table_moved_at_.find(TableKey(table));
		// Strictly greater: a move at the mark itself came before the read and was seen by it.
		if (found != table_moved_at_.end() && found->second > mark) {
			return false;
		}
	}
	return true;
}

uint64_t DataVersion::MovedAllAt() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return all_moved_at_;
}

std::optional<std::vector<std::string>> DataVersion::MovedSince(uint64_t mark) const {
	std::lock_guard<std::mutex> guard(mutex_);
	if (mark == 0 || mark > version_ || all_moved_at_ > mark) {
		return std::nullopt;
	}
	std::vector<std::string> moved;
	for (auto &entry : table_moved_at_) {
		if (entry.second > mark) {
			moved.push_back(entry.first);
		}
	}
	return moved;
}

uint64_t DataVersion::LastMoved(const std::string &table) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = table_moved_at_.find(TableKey(table));
	return std::max(all_moved_at_, found == table_moved_at_.end() ? uint64_t(0) : found->second);
}

std::pair<uint64_t, uint64_t> DataVersion::TableMoved(const std::string &table) {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = table_moved_at_.find(TableKey(table));
	// Taken before MoveLocked overwrites the entry. After a Moved() the map is empty and
	// all_moved_at_ gives the answer.
	uint64_t before = std::max(all_moved_at_, found == table_moved_at_.end() ? uint64_t(0) : found->second);
	return {before, MoveLocked({table})};
}

} // namespace sovra
