// Checking a connection out of a shard's pool, probing a request's SQL on a connection that
// another affinity gave back, and returning the connection. A blocking job calls, in order,
// checkout_connection, probe_statement_effects (not for the checkpoint) and one controlled run;
// return_connection runs when the CheckedOutConnection goes out of scope, on every path.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "core/control.h"
#include "storage/pool/pool.h"

namespace velkoro::storage {

// Checks a connection of the admission's shard out for one request, on a blocking thread.
// Connections opened under an older schema generation are closed first. The choice, scanning the
// idle list from the front: one last written by this affinity; else one never written and
// first given back by this affinity; else one never written; else, when every idle connection
// was written by other affinities, the last one is evicted (closed) and a new connection is
// opened. Closing and opening happen outside the idle lock. On failure the admission's permits
// are given back.
Result<CheckedOutConnection> checkout_connection(ShardAdmission admission, const core::SharedControl& control);

// How many compiled statements a pooled connection keeps for the same texts to come again (the
// application's statements, through the SQL layer's prepare).
inline constexpr std::size_t kCachedStatementsPerConnection = 16;

// Opens and verifies a new connection to the pool's shard under `control` (the verification can
// be interrupted; while the shard file is unchanged since the pool's last full check of it, only
// the checks its header mark does not cover run), after making sure that the pool's anchor holds
// the file open. Then installs the statement authorizer, seals the connection against other
// database files (no ATTACH, so no VACUUM INTO either) and gives it a statement cache. On failure
// the half-set-up connection is closed.
Result<PooledConnection> open_pooled_connection(ShardPool& pool, const core::SharedControl& control);

// On a foreign connection (first given back by another affinity), compiles `sql` once in probe
// mode under the controlled regime, without running it. A statement that does not compile, would
// write, would change connection state, or has a further statement after it, cannot run there:
// the foreign connection is closed and a new one opened for the request. A transaction or
// savepoint statement, which may run on no connection, fails with the refusal of session
// statements (Unsupported) and the connection stays. Nothing happens on a connection that is
// not foreign. Fails with the regime's errors, or the opening's error (the record then holds no
// connection).
Result<void> probe_statement_effects(CheckedOutConnection& checked_out, const core::SharedControl& control,
                                     std::string_view sql);

// Gives the record's connection back to the idle list, stamped with the request's affinity, or
// closes it: after an interruption or failure (broken), a schema generation change, an open
// transaction (rolled back first), a connection-state change, or while the thread unwinds from a
// failure. Never fails and never throws; called by the record's destructor.
void return_connection(CheckedOutConnection& checked_out) noexcept;

}  // namespace velkoro::storage
