#include "data_version.hpp"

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

uint64_t DataVersion::MoveLocked(const std::vector<std::string> &tables) {
	++version_;
	for (auto &table : tables) {
		table_moved_at_[Lowered(table)] = version_;
	}
	return version_;
}

uint64_t DataVersion::TablesMoved(const std::vector<std::string> &tables) {
	std::lock_guard<std::mutex> guard(mutex_);
	return MoveLocked(tables);
}

std::optional<uint64_t> DataVersion::MoveOwnTables(const std::vector<std::string> &tables, uint64_t since) {
	std::lock_guard<std::mutex> guard(mutex_);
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
		auto found = table_moved_at_.find(Lowered(table));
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

} // namespace sovra
