// An extension's own connection to its database: the one both extensions (sovra
// and anofox_tabfm) open while loading, to read the caller's committed tables and
// views from inside their functions. It sees committed data only.
//
// Lifetime: the connection holds its database alive, so its owner closes it as
// soon as nobody else can reach the database (CloseIfAtMost, CloseIf; the
// extensions' idle watchers and their `<prefix>_release()` functions call them).
// Every use after the close raises the owner's "closed" message.
//
// One thread at a time runs statements on it. A thread that already holds it is
// inside a statement the connection runs (an extension function called from a
// query handed to another): waiting would never end, so that call is refused with
// the owner's "nested" message. Interrupt() reaches the statement running now from
// any thread.
#pragma once

#include "duckdb_extension.h"
#include "taken_numbers.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

DUCKDB_EXTENSION_EXTERN

namespace sovra_shared {

// The errors the connection raises, in the owning extension's words.
struct ConnectionMessages {
	// The connection is closed (no message ends in a full stop; one is added after a caller's name).
	std::string closed;
	// A statement was started from inside a statement this connection runs.
	std::string nested;
};

class InternalConnection {
	class Hold;
	class Running;

public:
	InternalConnection(duckdb_connection connection, ConnectionMessages messages);
	virtual ~InternalConnection();
	InternalConnection(const InternalConnection &) = delete;
	InternalConnection &operator=(const InternalConnection &) = delete;

	bool IsOpen() const;

	// Stops the statement this connection runs now, if any (the extensions' `<prefix>_interrupt()`: a call
	// stopped by Ctrl-C must not leave its statement running, or the caller's next statement waits for it).
	// Callable from any thread; the statement fails with DuckDB's interrupt error. Between statements there
	// is nothing to stop: the loops that issue them poll their extension's interrupt epoch themselves.
	void Interrupt();

	// Closes the connection when at most `max_connections` connections of the database are open (this
	// one included). Returns whether it is closed afterwards.
	bool CloseIfAtMost(uint64_t max_connections);
	// Closes the connection when `decide` says so; `decide` runs with the connection held and open and gets
	// it with the database's connection count (UINT64_MAX when unreadable; not read, and UINT64_MAX, when
	// `count` is false: a caller on one of DuckDB's worker threads runs no statement). Returns whether it is
	// closed afterwards.
	bool CloseIf(const std::function<bool(duckdb_connection, uint64_t)> &decide, bool count = true);

	// Runs `use` on the open connection, held by the calling thread, with Interrupt() reaching every
	// statement it runs. When the connection is closed, raises the closed message -- after "`caller`: "
	// when a caller is named.
	template <class USE>
	auto Use(USE &&use, const std::string &caller = std::string()) -> decltype(use(duckdb_connection())) {
		Hold hold(*this);
		RequireOpen(caller);
		Running running(*this);
		return use(connection_);
	}

	// Holds the open connection for the calling thread from its making to its end, as Use does for one call
	// (with the same refusals, and Interrupt() reaching every statement run meanwhile): for a caller whose
	// statements on it span several calls of its own.
	class Held {
	public:
		explicit Held(InternalConnection &owner, const std::string &caller = std::string());
		Held(const Held &) = delete;
		Held &operator=(const Held &) = delete;
		duckdb_connection Connection() const {
			return owner_.connection_;
		}

	private:
		InternalConnection &owner_;
		std::unique_ptr<Hold> hold_;
		std::unique_ptr<Running> running_;
	};

	// Runs `sql` (inside Use); `use` reads the result, which is destroyed afterwards. DuckDB's error is
	// handed to `on_error` when one is given (it is expected to throw) and raised as it stands otherwise.
	void Run(const std::string &sql, const std::function<void(duckdb_result &)> &use,
	         const std::function<void(const std::string &)> &on_error = nullptr);
	// Run's statement on `connection`, which the caller already holds (inside Use or ReadAlone).
	static void RunHeld(duckdb_connection connection, const std::string &sql,
	                    const std::function<void(duckdb_result &)> &use,
	                    const std::function<void(const std::string &)> &on_error = nullptr);

	// The number of connections of the database `connection` belongs to; UINT64_MAX when unreadable. Where
	// every statement takes a transaction number (DuckDB 2), the statement also asks its own and records it
	// in `taken` when one is given.
	static uint64_t CountConnections(duckdb_connection connection, TakenNumbers *taken = nullptr);

	// The transaction numbers the counts of CloseIf / CloseIfAtMost took (the idle watchers call those every
	// 200 ms): a reader of the counter skips them, as no other connection can have taken them
	// (`<prefix>_numbers_taken(after, before)`).
	const TakenNumbers &Taken() const {
		return taken_;
	}
	// Records `number` among Taken(): the number of a transaction of this connection that only read (one
	// that asked its number and ended with ROLLBACK), so no other connection can have taken it.
	void NoteTaken(int64_t number) {
		taken_.Add(number);
	}
	// Marks whether a transaction of the connection's own that writes is open on it (set and cleared by its
	// owner while it holds the connection, with the statement that begins or ends it). Meanwhile the
	// counts of CloseIf record no number: a statement inside that transaction takes none of its own, and
	// txid_current() answers the transaction's number, which is not the count's to record.
	void MarkOwnTransaction(bool open) {
		own_transaction_.store(open);
	}
	// Whether such a transaction is marked open.
	bool OwnTransactionOpen() const {
		return own_transaction_.load();
	}
	// The connection's id in its database (`current_connection_id()` as a statement on it would answer), read
	// when it opened; -1 when DuckDB could not say. Kept after the close (no connection opened later has it).
	int64_t Id() const {
		return id_;
	}
	// duckdb_query into a zeroed `result`, so that destroying it afterwards is safe in every case (also when
	// DuckDB raised inside its C API and wrote no result).
	static duckdb_state QueryInto(duckdb_connection connection, const char *sql, duckdb_result &result);

protected:
	// Called with the connection held just before it closes: what an owner keeps made on it (prepared
	// statements, which would hold the database alive after the close) goes here.
	virtual void Closing() {
	}

private:
	// Takes the connection for the calling thread; refuses a thread that holds it already.
	class Hold {
	public:
		explicit Hold(const InternalConnection &owner);
		~Hold();
		Hold(const Hold &) = delete;
		Hold &operator=(const Hold &) = delete;

	private:
		const InternalConnection &owner_;
	};

	// Marks a statement as running (taken inside a Hold), so Interrupt() reaches it.
	class Running {
	public:
		explicit Running(InternalConnection &owner);
		~Running();
		Running(const Running &) = delete;
		Running &operator=(const Running &) = delete;

	private:
		InternalConnection &owner_;
	};

	void RequireOpen(const std::string &caller) const;

	ConnectionMessages messages_;
	mutable std::mutex mutex_;
	mutable std::atomic<std::thread::id> holder_ {};
	// Interrupt() runs without the Hold (the connection is busy then): this lock keeps the connection
	// from being closed under it; `connection_` only changes while both locks are held.
	std::mutex interrupt_mutex_;
	bool running_ = false;
	TakenNumbers taken_;
	std::atomic<bool> own_transaction_ {false};
	int64_t id_ = -1;
	duckdb_connection connection_;
};

} // namespace sovra_shared
