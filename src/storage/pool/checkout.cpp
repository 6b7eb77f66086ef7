#include "storage/pool/checkout.h"

#include <array>
#include <climits>
#include <cstddef>
#include <optional>

#include <sqlite3.h>

#include "core/route.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/shard/shard_set.h"

namespace velkoro::storage {

namespace {

// Moves the list's last connection into position `index` and drops the last slot: the order of
// the rest is kept, and the moved connection is examined next.
PooledConnection take_at(IdleConnections& list, std::size_t index) {
  PooledConnection taken = std::move(list[index]);
  if (index + 1 != list.size()) list[index] = std::move(list.back());
  list.pop_back();
  return taken;
}

// The connections that a checkout takes out of the idle list, closed once the lock is released.
// Fixed room for a whole idle list (which never holds more than kMaxConnectionsPerPool), so that
// nothing allocates while the idle lock is held.
class SetAside {
 public:
  void add(PooledConnection connection) noexcept { slots_[count_++].emplace(std::move(connection)); }
  // Closes every connection set aside.
  void close_all() noexcept {
    for (std::size_t i = 0; i < count_; ++i) slots_[i].reset();
    count_ = 0;
  }

 private:
  std::array<std::optional<PooledConnection>, kMaxConnectionsPerPool> slots_;
  std::size_t count_ = 0;
};

// The choice among the idle connections, scanning from the front: the index of the first match
// of the first rule that matches any connection, or nullopt when every connection was written
// by another affinity (or the list is empty).
std::optional<std::size_t> choose_idle(const IdleConnections& list, ConnectionAffinity affinity) {
  std::optional<std::size_t> first_user_match;
  std::optional<std::size_t> unwritten;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const PooledConnection& candidate = list[i];
    if (candidate.last_writer) {
      if (*candidate.last_writer == affinity) return i;
      continue;
    }
    if (!first_user_match && candidate.first_user && *candidate.first_user == affinity) first_user_match = i;
    if (!unwritten) unwritten = i;
  }
  if (first_user_match) return first_user_match;
  return unwritten;
}

// True when the text after the first statement holds more than whitespace.
bool tail_has_content(const char* tail, const char* end) noexcept {
  for (; tail != nullptr && tail < end; ++tail) {
    const char c = *tail;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
  }
  return false;
}

// The authorizer of a pooled connection: the statement decision, except that ATTACH is denied
// outright, with the same refusal as the other protected actions. It is also consulted for the
// ATTACH that VACUUM and VACUUM INTO run inside themselves, so those are refused before SQLite
// opens (or, for VACUUM INTO, creates) the other file.
int pooled_authorizer_callback(void* flags, int code, const char* first, const char* second, const char* database,
                               const char* trigger) noexcept {
  if (code == SQLITE_ATTACH) return kAuthorizeDeny;
  return statement_authorizer_callback(flags, code, first, second, database, trigger);
}

// Application SQL on a pooled connection never reaches a database file other than its shard: no
// ATTACH is authorized, and the attached-database limit of 0 makes SQLite refuse any that got past
// the authorizer before it opens the file. The system's own connections (manifest, migration,
// verification, creation) are opened elsewhere and keep SQLite's default limit.
Result<void> refuse_other_database_files(AuthorizedConnection& authorized) {
  sqlite3* db = authorized.connection().handle();
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  const int rc = sqlite3_set_authorizer(db, pooled_authorizer_callback, &authorized.flags());
  if (rc != SQLITE_OK) return std::unexpected(platform::map_internal_sqlite_error(platform::failure_from_code(db, rc)));
  return {};
}

// The controlled regime's messages while a new connection is verified. Installing the busy
// handler has none: its failure is reported as the mapped SQLite error itself.
constexpr RegimeMessages kSetupMessages{
    .busy_handler_install = "",
    .progress_hook_install = "failed to install the SQLite request progress hook during connection setup",
    .progress_hook_removal = "failed to remove the SQLite request progress hook after setup",
    .busy_timeout_restore = "failed to restore the SQLite busy timeout after setup",
};

// verify_opened_shard of a new connection under the controlled regime of `control`, with the
// set-up's messages. An interruption recorded by the end replaces the verification's outcome;
// one recorded before it starts skips it.
Result<void> verify_under_control(ShardPool& pool, ControlledConnection& sqlite, const core::SharedControl& control) {
  const RegimeConnection regime = sqlite.regime();
  if (std::optional<controlled_detail::Refusal> refused =
          controlled_detail::enter_regime(regime, control, kSetupMessages)) {
    return std::unexpected(std::move(refused->error));
  }
  controlled_detail::SlotGuard slot;
  Result<void> verified = [&]() -> Result<void> {
    if (const std::optional<core::InterruptReason> reason = control->interrupt_reason()) {
      return std::unexpected(core::interrupted_error(*reason));
    }
    return verify_opened_shard(pool.storage, sqlite.connection(), pool.shard, pool.checks);
  }();
  slot.dismiss();
  controlled_detail::RegimeExit exit = controlled_detail::leave_regime(regime, *control, kSetupMessages);
  if (exit.outcome) return std::unexpected(core::interrupted_error(*exit.outcome));
  VK_TRY(std::move(verified));
  if (std::optional<EngineError> failure = std::move(exit).cleanup_failure()) {
    return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace

// ---- Opening ------------------------------------------------------------------------------------

Result<PooledConnection> open_pooled_connection(ShardPool& pool, const core::SharedControl& control) {
  const std::uint64_t generation = live_schema_generation(pool);
  // While the pool's anchor holds the file open, the file's log stays in place and its directory
  // entry is durable: the connection need not sync the directory after its first commit.
  const platform::WalOpening wal =
      pool.anchor.hold(pool.storage, pool.shard) ? platform::WalOpening::ReuseExisting : platform::WalOpening::Default;
  // From here on every failure closes the connection (its destructor detaches the interrupt
  // handle first).
  ControlledConnection sqlite(VK_TRY(open_shard_by_number(pool.storage, pool.shard, wal)));

  VK_TRY(verify_under_control(pool, sqlite, control));

  AuthorizedConnection authorized = VK_TRY(install_statement_authorizer(sqlite.release()));
  VK_TRY(refuse_other_database_files(authorized));
  SharedAuthorizerFlags flags = authorized.shared_flags();
  // A statement handed out again by the cache is not compiled, so the authorizer does not see
  // it: a statement that writes marks the checkout as a writer here instead. One with a side
  // effect never comes back, since the connection that compiled it is closed on return.
  authorized.connection().enable_statement_cache(
      kCachedStatementsPerConnection, [cells = flags](sqlite3_stmt* statement) {
        if (sqlite3_stmt_readonly(statement) == 0) AuthorizerFlags::set(cells->write_seen);
      });
  return PooledConnection(ControlledConnection(std::move(authorized.connection())), std::move(flags), generation);
}

// ---- Checkout ----------------------------------------------------------------------------------

Result<CheckedOutConnection> checkout_connection(ShardAdmission admission, const core::SharedControl& control) {
  ShardPool& pool = *admission.pool;
  const ConnectionAffinity affinity = admission.affinity;
  std::uint64_t generation = live_schema_generation(pool);
  SetAside set_aside;  // closed after the lock
  std::optional<PooledConnection> chosen;
  {
    IdleList::Guard guard = VK_TRY(lock_idle_connections(pool));
    IdleConnections& idle = *guard;
    for (std::size_t i = 0; i < idle.size();) {
      if (idle[i].opened_generation != generation) {
        set_aside.add(take_at(idle, i));
      } else {
        ++i;
      }
    }
    if (std::optional<std::size_t> index = choose_idle(idle, affinity)) {
      chosen.emplace(take_at(idle, *index));
    } else if (!idle.empty()) {
      // Every idle connection was written by another affinity: evict the last one, so that the
      // pool does not keep more connections than it may have open.
      set_aside.add(take_at(idle, idle.size() - 1));
    }
  }
  set_aside.close_all();

  if (chosen) {
    // A migration may have been published since the purge above.
    generation = live_schema_generation(pool);
    if (chosen->opened_generation == generation) {
      AuthorizerFlags::set(chosen->flags->write_seen, false);
      const bool foreign = chosen->first_user.has_value() && *chosen->first_user != affinity;
      return CheckedOutConnection(std::move(admission), std::move(*chosen), foreign);
    }
    chosen.reset();
  }
  PooledConnection opened = VK_TRY(open_pooled_connection(pool, control));
  return CheckedOutConnection(std::move(admission), std::move(opened), false);
}

// ---- The probe ---------------------------------------------------------------------------------

Result<void> probe_statement_effects(CheckedOutConnection& checked_out, const core::SharedControl& control,
                                     std::string_view sql) {
  if (!checked_out.foreign) return {};
  ControlledConnection& sqlite = checked_out.sqlite();
  AuthorizerFlags& flags = *checked_out.connection->flags;
  ControlledTarget target{sqlite, checked_out.armed, checked_out.broken};
  // Always a fresh compile: the authorizer runs only while a statement is compiled, so a cached
  // statement would hide its writes and side effects from the probe.
  Result<bool> effects = run_controlled_operation(target, control, [&](platform::Connection& db) -> Result<bool> {
    AuthorizerFlags::set(flags.side_effect_denied, false);
    AuthorizerFlags::set(flags.write_denied, false);
    AuthorizerFlags::set(flags.probe, true);
    ClientSqlScope client(flags);
    bool found = true;
    if (sql.size() <= static_cast<std::size_t>(INT_MAX)) {
      sqlite3_stmt* statement = nullptr;
      const char* tail = nullptr;
      const int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()), 0, &statement, &tail);
      sqlite3_finalize(statement);
      found = rc != SQLITE_OK || AuthorizerFlags::get(flags.side_effect_denied) ||
              AuthorizerFlags::get(flags.write_denied) || tail_has_content(tail, sql.data() + sql.size());
    }
    AuthorizerFlags::set(flags.probe, false);
    // A transaction statement could not run on any connection: refused here, without replacing
    // a connection that is fine.
    if (client.refused_session_statement()) return std::unexpected(core::dedicated_operation_error());
    return found;
  });
  if (!VK_TRY(std::move(effects))) return {};

  checked_out.connection.reset();
  checked_out.connection.emplace(VK_TRY(open_pooled_connection(*checked_out.pool, control)));
  checked_out.foreign = false;
  return {};
}

// ---- Return ------------------------------------------------------------------------------------

void return_connection(CheckedOutConnection& checked_out) noexcept {
  if (checked_out.armed.has_value()) {
    // A run ended without its own clean-up (it was left by an exception).
    if (!checked_out.connection.has_value()) std::terminate();  // a live pooled connection owns its SQLite handle
    ControlledConnection& sqlite = checked_out.connection->connection;
    (void)sqlite.remove_progress_hook();
    (void)sqlite.restore_busy_timeout();
    if (*checked_out.armed != nullptr) (*checked_out.armed)->disarm_control();
    checked_out.armed.reset();
    checked_out.broken = true;
  }
  if (!checked_out.connection.has_value()) return;
  std::optional<PooledConnection> returned = std::move(checked_out.connection);
  checked_out.connection.reset();
  if (checked_out.pool == nullptr) return;  // closes it
  ShardPool& pool = *checked_out.pool;

  if (returned->opened_generation != live_schema_generation(pool)) return;
  sqlite3* db = returned->connection.handle();
  if (db == nullptr) return;
  const bool in_transaction = sqlite3_get_autocommit(db) == 0;
  if (in_transaction) {
    // Rolled back so that the close does not leave a hot journal behind; never reused. Called
    // directly with a constant text: nothing on this path may allocate or throw.
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return;
  }
  if (checked_out.broken || checked_out.unwinding() || AuthorizerFlags::get(returned->flags->side_effect_seen)) return;

  if (AuthorizerFlags::get(returned->flags->write_seen)) returned->last_writer = checked_out.affinity;
  if (!returned->first_user) returned->first_user = checked_out.affinity;

  std::optional<IdleList::Guard> guard = pool.idle.lock();
  if (!guard) return;  // a poisoned list takes nothing back
  IdleConnections& idle = **guard;
  // The list never grows beyond its preallocated room (the pool's connections), so the append
  // cannot allocate; a connection that finds no room is closed.
  if (idle.size() >= idle.capacity() || idle.size() >= kMaxConnectionsPerPool) return;
  idle.push_back(std::move(*returned));
}

}  // namespace velkoro::storage
