// The parser against libsqlite3 itself: on a corpus of statements of every kind (and on every
// truncation and single-token deletion of them), the parser must accept exactly the texts that
// SQLite's own parser accepts, and the rendering of an accepted statement must compile to the
// same program as the original.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql_parser.h"
#include "platform/sql/sql_render.h"
#include "platform/sql/sql_token.h"

namespace velkoro::platform::sql {
namespace {

// The schema every corpus statement is prepared against. CREATE statements in the corpus use
// fresh names: SQLite reports "already exists" while parsing, which would hide a later syntax
// error.
constexpr const char* kSchema = R"sql(
CREATE TABLE t(a INTEGER, b TEXT, c REAL, key INTEGER, "offset" INTEGER, "replace" TEXT, "row" INT);
CREATE TABLE u(a INTEGER PRIMARY KEY, b TEXT, c BLOB);
CREATE TABLE w(id INTEGER PRIMARY KEY, x INT UNIQUE, y INT, UNIQUE(x, y));
CREATE INDEX t_a ON t(a);
CREATE VIEW v AS SELECT a, b FROM t;
)sql";

// Seed statements, grouped by statement kind and ending with texts from other dialects and
// malformed texts. The tests never use an entry alone: each is also truncated, has single tokens
// deleted, replaced or preceded by another token, or is cut and given a random tail, so one entry
// yields dozens of cases. New objects use names such as n1, n_i or n_tr that kSchema lacks, and
// keyword-named columns of t (key, "offset", "replace", "row") let keywords appear as identifiers.
const char* const kCorpus[] = {
    // SELECT: cores, result columns, FROM forms, clauses
    "SELECT 1",
    "SELECT a, b AS x, c y, 'lit' 'alias', t.* FROM t",
    "SELECT * FROM t WHERE a = 1 AND b <> 'x' OR c >= 2.5",
    "SELECT DISTINCT a FROM t",
    "SELECT ALL a FROM t",
    "SELECT a FROM t AS x WHERE x.a > 0",
    "SELECT a FROM main.t",
    "SELECT main.t.a FROM main.t",
    "SELECT a FROM t INDEXED BY t_a",
    "SELECT a FROM t NOT INDEXED",
    "SELECT t.a, u.b FROM t, u WHERE t.a = u.a",
    "SELECT * FROM t JOIN u ON t.a = u.a",
    "SELECT * FROM t INNER JOIN u USING (a)",
    "SELECT * FROM t LEFT JOIN u ON t.a = u.a",
    "SELECT * FROM t LEFT OUTER JOIN u ON t.a = u.a",
    "SELECT * FROM t RIGHT JOIN u ON t.a = u.a",
    "SELECT * FROM t FULL OUTER JOIN u ON t.a = u.a",
    "SELECT * FROM t CROSS JOIN u",
    "SELECT * FROM t NATURAL JOIN u",
    "SELECT * FROM t NATURAL LEFT JOIN u",
    "SELECT * FROM (SELECT a FROM t) AS s",
    "SELECT * FROM (SELECT a FROM t) s WHERE s.a = 1",
    "SELECT * FROM (t JOIN u USING (a))",
    "SELECT * FROM (t, u)",
    "SELECT * FROM json_each('[1,2]')",
    "SELECT * FROM json_each('[1,2]') AS j WHERE j.value > 1",
    "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1",
    "SELECT a FROM t ORDER BY a DESC, b ASC",
    "SELECT a FROM t ORDER BY a NULLS FIRST, b DESC NULLS LAST",
    "SELECT a FROM t ORDER BY a COLLATE NOCASE",
    "SELECT a FROM t LIMIT 10",
    "SELECT a FROM t LIMIT 10 OFFSET 5",
    "SELECT a FROM t LIMIT 5, 10",
    "SELECT a FROM t LIMIT ? OFFSET ?",
    "SELECT a FROM t UNION SELECT a FROM u",
    "SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY 1 LIMIT 3",
    "SELECT a FROM t INTERSECT SELECT a FROM u EXCEPT SELECT 1",
    "VALUES (1, 2), (3, 4)",
    "VALUES (1) UNION SELECT 2",
    "SELECT 1 UNION VALUES (2)",
    "WITH x AS (SELECT 1 AS n) SELECT n FROM x",
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT n FROM c",
    "WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x",
    "WITH x AS NOT MATERIALIZED (SELECT 1) SELECT * FROM x",
    "WITH x(a, b) AS (VALUES (1, 2)), y AS (SELECT a FROM x) SELECT * FROM y",
    "SELECT a, row_number() OVER (PARTITION BY b ORDER BY c) FROM t",
    "SELECT sum(a) OVER w FROM t WINDOW w AS (ORDER BY b)",
    "SELECT sum(a) OVER (w ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t WINDOW w AS (PARTITION BY b)",
    "SELECT sum(a) OVER (ORDER BY b RANGE BETWEEN 1 PRECEDING AND 2 FOLLOWING EXCLUDE TIES) FROM t",
    "SELECT sum(a) OVER (ORDER BY b GROUPS CURRENT ROW EXCLUDE NO OTHERS) FROM t",
    "SELECT sum(a) OVER (ROWS UNBOUNDED PRECEDING EXCLUDE CURRENT ROW) FROM t",
    "SELECT sum(a) OVER (ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING EXCLUDE GROUP) FROM t",
    "SELECT count(*) FILTER (WHERE a > 1) FROM t",
    "SELECT count(*) FILTER (WHERE a > 1) OVER () FROM t",
    "SELECT count(DISTINCT a), sum(ALL a), group_concat(b, ',') FROM t",
    "SELECT a FROM t WINDOW w AS (), w2 AS (w ORDER BY a)",
    // expressions
    "SELECT -a, +a, ~a, NOT a, - - a, NOT NOT a FROM t",
    "SELECT a || b, a -> '$.x', a ->> '$.x', a * 2 / 3 % 4 FROM t",
    "SELECT a + b - c, a & b | c, a << 1 >> 2 FROM t",
    "SELECT a < 1, a <= 1, a > 1, a >= 1, a = 1, a == 1, a != 1, a <> 1 FROM t",
    "SELECT a IS b, a IS NOT b, a IS DISTINCT FROM b, a IS NOT DISTINCT FROM b FROM t",
    "SELECT a IS NULL, a IS NOT NULL, a ISNULL, a NOTNULL, a NOT NULL FROM t",
    "SELECT a IS TRUE, a IS NOT FALSE, true, false FROM t",
    "SELECT a BETWEEN 1 AND 2, a NOT BETWEEN b AND c FROM t",
    "SELECT a IN (1, 2, 3), a NOT IN (), a IN (SELECT a FROM u) FROM t",
    "SELECT a IN u, a NOT IN main.u FROM t",
    "SELECT a IN json_each('[1]'), a IN json_each() FROM t",
    "SELECT b LIKE 'x%', b NOT LIKE 'x' ESCAPE '!', b GLOB '*', b NOT GLOB 'a' FROM t",
    "SELECT b REGEXP 'x', b NOT MATCH 'y' FROM t",
    "SELECT CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END FROM t",
    "SELECT CASE WHEN a > 1 THEN 1 END FROM t",
    "SELECT CAST(a AS TEXT), CAST(b AS VARCHAR(10)), CAST(c AS DECIMAL(10, -2)), CAST(a AS) FROM t",
    "SELECT CAST(a AS UNSIGNED BIG INT), CAST(a AS 'text') FROM t",
    "SELECT a COLLATE NOCASE, b COLLATE \"binary\" FROM t",
    "SELECT EXISTS (SELECT 1), NOT EXISTS (SELECT 1 FROM u) FROM t",
    "SELECT (SELECT max(a) FROM u), ((1)), (1, 2) = (3, 4) FROM t",
    "SELECT x'00ff', X'', 1e5, 1E-5, .5, 1., 0x1F, 0XABC, 123 FROM t",
    "SELECT 'it''s', \"a\", [b], `c`, \"x\"\"y\" FROM t",
    "SELECT ?, ?1, ?99, :name, @name, $name, $a::b(c), #x FROM t",
    "SELECT CURRENT_TIME, CURRENT_DATE, CURRENT_TIMESTAMP",
    "SELECT t.a, main.t.a, \"t\".\"a\" FROM t",
    "SELECT abs(-1), coalesce(NULL, 1), \"count\"(a), sum(*) FROM t",
    "SELECT a FROM t WHERE key = 1 AND offset = 6 AND replace = 7 AND row = 1",
    "SELECT a AS key, b AS offset FROM t",
    "SELECT a offset, b desc, c asc FROM t",
    "SELECT 1 < 2 = 1, NOT 1 = 2, 1 + 2 * 3, (1 + 2) * 3",
    "SELECT a FROM t WHERE a BETWEEN 1 + 1 AND 3 * 2 AND b = 'x'",
    "SELECT a FROM t WHERE b LIKE 'a' || 'b' ESCAPE 'c'",
    "SELECT replace(b, 'x', 'y'), like('a', 'b'), glob('a', 'b') FROM t",
    "SELECT left.a FROM t AS left",
    "SELECT a FROM t WHERE NOT a IN (1) AND a NOT IN (2)",
    "SELECT a FROM t WHERE a = 1 COLLATE NOCASE",
    "SELECT a FROM t WHERE a IS NOT NULL IS NOT NULL",
    "SELECT * FROM t WHERE (a, b) IN (SELECT a, b FROM u)",
    "SELECT filter, over, window FROM (SELECT 1 AS filter, 2 AS over, 3 AS window)",
    "SELECT a FROM t WHERE rowid = 1",
    // INSERT
    "INSERT INTO t (a, b) VALUES (1, 'x')",
    "INSERT INTO t VALUES (1, 'x', 1.5, 1, 2, 'r', 3)",
    "INSERT INTO t (a) VALUES (1), (2), (3)",
    "INSERT INTO main.t (a) VALUES (?)",
    "INSERT INTO t AS x (a) VALUES (1)",
    "REPLACE INTO t (a) VALUES (1)",
    "INSERT OR REPLACE INTO t (a) VALUES (1)",
    "INSERT OR IGNORE INTO t (a) VALUES (1)",
    "INSERT OR ROLLBACK INTO t (a) VALUES (1)",
    "INSERT OR ABORT INTO t (a) VALUES (1)",
    "INSERT OR FAIL INTO t (a) VALUES (1)",
    "INSERT INTO t DEFAULT VALUES",
    "INSERT INTO t (a) DEFAULT VALUES",
    "INSERT INTO t (a) SELECT a FROM u",
    "INSERT INTO t (a) SELECT a FROM u WHERE true ON CONFLICT DO NOTHING",
    "INSERT INTO t (a) VALUES (1) UNION SELECT 2",
    "WITH s AS (SELECT 1) INSERT INTO t (a) SELECT * FROM s",
    "INSERT INTO t (a) WITH s AS (SELECT 1) SELECT * FROM s",
    "INSERT INTO w (id, x) VALUES (1, 2) ON CONFLICT (id) DO NOTHING",
    "INSERT INTO w (id, x) VALUES (1, 2) ON CONFLICT (id) DO UPDATE SET x = excluded.x WHERE x > 0",
    "INSERT INTO w (id, x) VALUES (1, 2) ON CONFLICT (x) WHERE x > 0 DO NOTHING ON CONFLICT DO UPDATE SET y = 1",
    "INSERT INTO w (id, x) VALUES (1, 2) ON CONFLICT DO UPDATE SET (x, y) = (1, 2)",
    "INSERT INTO t (a) VALUES (1) RETURNING *",
    "INSERT INTO t (a) VALUES (1) RETURNING a, b AS bb, a + 1",
    "INSERT INTO w (id) VALUES (1) ON CONFLICT DO NOTHING RETURNING id",
    // UPDATE
    "UPDATE t SET a = 1",
    "UPDATE t SET a = 1, b = 'x' WHERE c > 2",
    "UPDATE OR IGNORE t SET a = 1",
    "UPDATE OR REPLACE main.t SET a = a + 1",
    "UPDATE t AS x SET a = 1 WHERE x.b = 'y'",
    "UPDATE t INDEXED BY t_a SET a = 1",
    "UPDATE t NOT INDEXED SET a = 1",
    "UPDATE t SET (a, b) = (1, 'x')",
    "UPDATE t SET (a, b) = (SELECT a, b FROM u)",
    "UPDATE t SET a = u.a FROM u WHERE t.b = u.b",
    "UPDATE t SET a = 1 RETURNING *",
    "UPDATE t SET a = 1 WHERE b = 'x' RETURNING a",
    "UPDATE t SET a = 1 ORDER BY b LIMIT 5",
    "UPDATE t SET a = 1 LIMIT 5 OFFSET 2",
    "WITH s AS (SELECT 1 AS v) UPDATE t SET a = (SELECT v FROM s)",
    "UPDATE t SET key = 1, offset = 2, replace = 'x'",
    // DELETE
    "DELETE FROM t",
    "DELETE FROM t WHERE a = 1",
    "DELETE FROM main.t WHERE a IN (SELECT a FROM u)",
    "DELETE FROM t AS x WHERE x.a = 1",
    "DELETE FROM t INDEXED BY t_a WHERE a = 1",
    "DELETE FROM t RETURNING a",
    "DELETE FROM t WHERE a > 1 ORDER BY a LIMIT 1",
    "DELETE FROM t LIMIT 2",
    "WITH s AS (SELECT 1) DELETE FROM t WHERE a IN s",
    // CREATE TABLE
    "CREATE TABLE n1 (a, b, c)",
    "CREATE TABLE n1 (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)",
    "CREATE TABLE IF NOT EXISTS n1 (id INTEGER PRIMARY KEY)",
    "CREATE TEMP TABLE n1 (a)",
    "CREATE TEMPORARY TABLE n1 (a)",
    "CREATE TABLE main.n1 (a INT)",
    "CREATE TABLE n1 (a INTEGER PRIMARY KEY DESC ON CONFLICT REPLACE AUTOINCREMENT)",
    "CREATE TABLE n1 (a INTEGER PRIMARY KEY ASC)",
    "CREATE TABLE n1 (a INT NOT NULL ON CONFLICT FAIL, b INT NULL, c INT UNIQUE ON CONFLICT IGNORE)",
    "CREATE TABLE n1 (a INT CHECK (a > 0), b TEXT DEFAULT 'x', c REAL DEFAULT -1.5, d INT DEFAULT +2)",
    "CREATE TABLE n1 (a DEFAULT (1 + 2), b DEFAULT CURRENT_TIMESTAMP, c DEFAULT NULL, d DEFAULT x'00')",
    "CREATE TABLE n1 (a DEFAULT abc, b DEFAULT \"quoted\", c DEFAULT true, d DEFAULT -'x')",
    "CREATE TABLE n1 (a TEXT COLLATE NOCASE, b VARCHAR(10), c DECIMAL(10, 2), d DOUBLE PRECISION)",
    "CREATE TABLE n1 (a INT REFERENCES t(a) ON DELETE CASCADE ON UPDATE SET NULL)",
    "CREATE TABLE n1 (a INT REFERENCES u ON DELETE SET DEFAULT ON UPDATE RESTRICT MATCH FULL)",
    "CREATE TABLE n1 (a INT REFERENCES u(a) DEFERRABLE INITIALLY DEFERRED)",
    "CREATE TABLE n1 (a INT REFERENCES u(a), b TEXT PRIMARY KEY DEFERRABLE INITIALLY DEFERRED)",
    "CREATE TABLE n1 (a TEXT NOT DEFERRABLE INITIALLY IMMEDIATE NOT NULL)",
    "CREATE TABLE n1 (a INT REFERENCES u(a) NOT DEFERRABLE INITIALLY IMMEDIATE, b INT REFERENCES u ON DELETE NO ACTION)",
    "CREATE TABLE n1 (a INT, b INT GENERATED ALWAYS AS (a * 2) STORED, c INT AS (a + 1) VIRTUAL, d AS (a))",
    "CREATE TABLE n1 (a INT CONSTRAINT pk PRIMARY KEY CONSTRAINT nn NOT NULL)",
    "CREATE TABLE n1 (a INT CONSTRAINT c1 CONSTRAINT c2 NOT NULL, b INT CONSTRAINT dangling)",
    "CREATE TABLE n1 (a, b, PRIMARY KEY (a, b))",
    "CREATE TABLE n1 (a, b, PRIMARY KEY (a DESC) ON CONFLICT ABORT, UNIQUE (b COLLATE NOCASE))",
    "CREATE TABLE n1 (a INTEGER, PRIMARY KEY (a AUTOINCREMENT))",
    "CREATE TABLE n1 (a, b, CHECK (a < b), FOREIGN KEY (a) REFERENCES u(a) ON DELETE CASCADE)",
    "CREATE TABLE n1 (a, b, CONSTRAINT u1 UNIQUE (a) CONSTRAINT c1 CHECK (b > 0))",
    "CREATE TABLE n1 (a, b, CHECK (a > 0) ON CONFLICT FAIL)",
    "CREATE TABLE n1 (a INTEGER PRIMARY KEY, b) WITHOUT ROWID",
    "CREATE TABLE n1 (a INTEGER PRIMARY KEY, b INT) STRICT",
    "CREATE TABLE n1 (a INTEGER PRIMARY KEY, b INT) STRICT, WITHOUT ROWID",
    "CREATE TABLE n1 AS SELECT a, b FROM t",
    "CREATE TABLE n1 (key, offset, replace, row, value, type)",
    "CREATE TABLE n1 (a UNSIGNED BIG INT, b \"text\", c 'weird type', d INT(8))",
    "CREATE TABLE \"n 1\" ([a b] INT, `c``d` TEXT)",
    // CREATE INDEX, VIEW, TRIGGER, VIRTUAL TABLE
    "CREATE INDEX n_i ON t (a)",
    "CREATE UNIQUE INDEX IF NOT EXISTS n_i ON t (a DESC, b COLLATE NOCASE ASC)",
    "CREATE INDEX main.n_i ON t (a) WHERE b IS NOT NULL",
    "CREATE INDEX n_i ON t (a + b, lower(b))",
    "CREATE VIEW n_v AS SELECT a FROM t",
    "CREATE TEMP VIEW IF NOT EXISTS n_v (x, y) AS SELECT a, b FROM t",
    "CREATE TRIGGER n_tr AFTER INSERT ON t BEGIN UPDATE u SET b = new.b WHERE a = new.a; END",
    "CREATE TRIGGER n_tr BEFORE DELETE ON t FOR EACH ROW WHEN old.a > 1 BEGIN DELETE FROM u WHERE a = old.a; SELECT RAISE(ABORT, 'no'); END",
    "CREATE TRIGGER IF NOT EXISTS n_tr UPDATE OF a, b ON t BEGIN INSERT INTO u (b) VALUES (new.b); INSERT OR REPLACE INTO u (a) SELECT new.a; END",
    "CREATE TEMP TRIGGER n_tr INSTEAD OF INSERT ON v BEGIN SELECT RAISE(IGNORE); END",
    "CREATE TRIGGER n_tr AFTER UPDATE ON t BEGIN SELECT RAISE(FAIL, reason); SELECT RAISE(ROLLBACK, 'x'); END",
    "CREATE TRIGGER n_tr DELETE ON t BEGIN UPDATE OR IGNORE u SET b = 1 FROM w WHERE u.a = w.id; END",
    "CREATE TRIGGER n_tr INSERT ON t BEGIN INSERT INTO w (id) VALUES (new.a) ON CONFLICT (id) DO NOTHING; END",
    "CREATE VIRTUAL TABLE n_vt USING fts5(a, b, tokenize = 'porter ascii')",
    "CREATE VIRTUAL TABLE IF NOT EXISTS n_vt USING rtree(id, minx, maxx)",
    "CREATE VIRTUAL TABLE n_vt USING m",
    "CREATE VIRTUAL TABLE n_vt USING m()",
    "CREATE VIRTUAL TABLE n_vt USING m(a (b, c) d, , e)",
    // ALTER, DROP
    "ALTER TABLE t RENAME TO n_t",
    "ALTER TABLE main.t RENAME COLUMN a TO n_a",
    "ALTER TABLE t RENAME b TO n_b",
    "ALTER TABLE t ADD COLUMN n_d INT DEFAULT 0",
    "ALTER TABLE t ADD n_d TEXT NOT NULL DEFAULT 'x' CHECK (n_d <> '')",
    "ALTER TABLE t DROP COLUMN c",
    "ALTER TABLE t DROP b",
    "DROP TABLE t",
    "DROP TABLE IF EXISTS main.n_x",
    "DROP INDEX t_a",
    "DROP VIEW IF EXISTS v",
    "DROP TRIGGER IF EXISTS n_tr",
    // transactions and the rest
    "BEGIN", "BEGIN TRANSACTION", "BEGIN DEFERRED", "BEGIN IMMEDIATE TRANSACTION", "BEGIN EXCLUSIVE",
    "BEGIN TRANSACTION n_name",
    "COMMIT", "COMMIT TRANSACTION", "END", "END TRANSACTION",
    "ROLLBACK", "ROLLBACK TRANSACTION", "ROLLBACK TO sp", "ROLLBACK TO SAVEPOINT sp",
    "ROLLBACK TRANSACTION TO SAVEPOINT sp",
    "SAVEPOINT sp", "RELEASE sp", "RELEASE SAVEPOINT sp",
    "PRAGMA user_version", "PRAGMA main.user_version", "PRAGMA user_version = 5",
    "PRAGMA cache_size = -2000", "PRAGMA table_info(t)", "PRAGMA journal_mode = 'wal'",
    "PRAGMA foreign_keys = ON", "PRAGMA secure_delete = DELETE", "PRAGMA locking_mode = DEFAULT",
    "PRAGMA main.table_info('t')", "PRAGMA cache_size = +10",
    "ATTACH 'file.db' AS aux", "ATTACH DATABASE ':memory:' AS aux KEY 'k'", "DETACH aux",
    "DETACH DATABASE aux",
    "VACUUM", "VACUUM main", "VACUUM INTO 'out.db'", "VACUUM main INTO 'out.db'",
    "REINDEX", "REINDEX t", "REINDEX main.t_a", "ANALYZE", "ANALYZE t", "ANALYZE main.t",
    "EXPLAIN SELECT 1", "EXPLAIN QUERY PLAN SELECT a FROM t WHERE a = 1",
    // not SQLite (other dialects) and malformed texts
    "SELECT TOP 5 a FROM t",
    "SELECT a FROM t QUALIFY a > 1",
    "SELECT a FROM t WHERE b ILIKE 'x'",
    "SELECT a FROM t FETCH FIRST 5 ROWS ONLY",
    "SELECT a FROM t LIMIT ALL",
    "SELECT a FROM t OFFSET 5",
    "SELECT a FROM t FOR UPDATE",
    "SELECT DISTINCT ON (a) a FROM t",
    "SELECT a FROM t GROUP BY ALL",
    "SELECT a FROM t GROUP BY a WITH ROLLUP",
    "SELECT s.t.* FROM t",
    "SELECT count(DISTINCT *) FROM t",
    "SELECT a FROM t AS x(a)",
    "SELECT a <=> b FROM t",
    "SELECT a::int FROM t",
    "SELECT INTERVAL '1 day'",
    "SELECT a FROM t WHERE a = ANY (SELECT a FROM u)",
    "SELECT 1L", "SELECT 0x", "SELECT 1e", "SELECT 1_000", "SELECT x'abc'", "SELECT x'zz'",
    "SELECT 'unterminated", "SELECT \"unterminated", "SELECT [unterminated", "SELECT a ! b",
    "SELECT a FROM t WHERE a = 1 ESCAPE 'x'",
    "SELECT (SELECT 1) FROM t UNION (SELECT 2)",
    "(SELECT 1)",
    "TRUNCATE TABLE t",
    "MERGE INTO t USING u ON t.a = u.a WHEN MATCHED THEN DELETE",
    "START TRANSACTION",
    "BEGIN WORK",
    "BEGIN TRAN",
    "COMMIT AND CHAIN",
    "DROP TABLE t, u",
    "DROP TEMPORARY TABLE t",
    "INSERT t VALUES (1)",
    "INSERT INTO t VALUES ()",
    "INSERT INTO t VALUE (1)",
    "INSERT INTO t (a) VALUES (1) ORDER BY 1",
    "UPDATE t SET t.a = 1",
    "DELETE t WHERE a = 1",
    "DELETE FROM t USING u",
    "CREATE OR REPLACE TABLE n1 (a)",
    "CREATE TABLE n1 (id INTEGER AUTOINCREMENT PRIMARY KEY)",
    "CREATE TABLE n1 (a INT AUTO_INCREMENT)",
    "CREATE TABLE n1 (a INT CHECK (a > 0) NOT ENFORCED)",
    "CREATE TABLE n1 (a INT, UNIQUE KEY (a))",
    "CREATE TABLE n1 (a INT GENERATED ALWAYS AS IDENTITY)",
    "CREATE TABLE n1 ()",
    "CREATE TABLE n1 (a,)",
    "CREATE TABLE n1 (a, PRIMARY KEY (a),)",
    "CREATE INDEX ON t (a)",
    "CREATE INDEX n_i ON main.t (a)",
    "CREATE INDEX n_i ON t ()",
    "CREATE INDEX n_i ON t USING btree (a)",
    "CREATE VIEW n_v (a COLLATE x) AS SELECT 1",
    "SELECT",
    "SELECT a FROM",
    "SELECT a FROM t WHERE",
    "SELECT a,",
    "SELECT * FROM t JOIN",
    "SELECT a FROM t ORDER BY",
    "SELECT CASE END",
    "SELECT CAST(a) FROM t",
    "SELECT f(a,) FROM t",
    "SELECT a FROM t WHERE a IN (1,)",
    "SELECT a FROM t WHERE a BETWEEN 1",
    "WITH x AS (SELECT 1)",
    "EXPLAIN",
    "PRAGMA",
    "PRAGMA x = ",
    "VACUUM INTO",
    "SELECT 1 +",
    "SELECT * FROM t, ",
    "SELECT a FROM t t2 t3",
    "SELECT a b c FROM t",
    "SELECT main.f(1)",
    "SELECT count(t.*) FROM t",
    "SELECT a FROM t WHERE a IS UNKNOWN",
    "SELECT {fn now()}",
    "SELECT a FROM t ORDER BY a USING <",
    "SELECT RAISE(ABORT) ",
    "SELECT $ FROM t",
    "SELECT @ FROM t",
    "SELECT 1 ORDER BY 1 UNION SELECT 2",
    // names that are keywords, in many positions
    "SELECT key, offset, replace, row, rows, no, plan, query, temp, view, first, last FROM t",
    "SELECT generated, always, action, do, end, begin, if, match, like, glob FROM t",
    "SELECT a FROM t key WHERE key.a = 1",
    "SELECT a FROM t AS do JOIN u AS end ON do.a = end.a",
    "SELECT count(*) window FROM t",
    "SELECT a FROM t ORDER BY a DESC NULLS FIRST LIMIT 1 OFFSET 1",
    "SELECT a FROM t t1 LEFT JOIN t t2 USING (key)",
    "CREATE TABLE n1 (key INTEGER PRIMARY KEY, value TEXT, type TEXT, status TEXT, data BLOB)",
    "CREATE TABLE n1 (a INT GENERATED ALWAYS AS (1), b INT NOT NULL GENERATED ALWAYS AS (2) VIRTUAL)",
    "CREATE TABLE n1 (a, b generated always as (a), c int generated as (a))",
    "INSERT INTO t (key, offset, replace, row) VALUES (1, 2, 3, 4)",
    "UPDATE t SET key = key + 1 WHERE offset > 0 AND replace IS NULL",
    "SELECT * FROM t WHERE a NOT LIKE b ESCAPE c AND b GLOB c AND NOT a MATCH b",
    "SELECT * FROM t WHERE a = 1 AND b IS NOT 'x' OR c ISNULL AND a NOTNULL",
    "SELECT CASE WHEN a THEN b END, CASE a WHEN b THEN c ELSE d END FROM t",
    "SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a) AND a IN (SELECT a FROM u)",
    "SELECT group_concat(DISTINCT b) FILTER (WHERE a > 0) OVER (PARTITION BY c ORDER BY a ROWS 2 PRECEDING) FROM t",
    "SELECT group_concat(b) FILTER (WHERE a > 0) OVER (PARTITION BY c ORDER BY a ROWS 2 PRECEDING) FROM t",
    "SELECT a FROM t UNION SELECT a FROM u UNION ALL SELECT a FROM u INTERSECT SELECT 1 EXCEPT VALUES (2), (3)",
    "SELECT * FROM t, u, w WHERE t.a = u.a AND u.a = w.id",
    "SELECT * FROM t AS x CROSS JOIN u AS y NATURAL JOIN w",
    "SELECT * FROM (SELECT * FROM (SELECT a FROM t) AS i) AS o",
    "SELECT * FROM t WHERE a > (SELECT avg(a) FROM t) ORDER BY (SELECT 1), a",
    "SELECT (SELECT a FROM u WHERE u.a = t.a LIMIT 1) AS s FROM t",
    "CREATE TRIGGER n_tr BEFORE UPDATE OF key ON t FOR EACH ROW BEGIN INSERT INTO u (b) SELECT new.b WHERE new.a > 0; DELETE FROM u WHERE a = old.a; END",
    "CREATE TRIGGER n_tr AFTER DELETE ON t WHEN old.a IS NOT NULL BEGIN UPDATE u SET b = old.b, c = NULL WHERE a = old.a; END",
    "CREATE TRIGGER n_tr INSERT ON t BEGIN INSERT INTO u DEFAULT VALUES; END",
    "CREATE TRIGGER n_tr INSERT ON t BEGIN DELETE FROM main.u; END",
    "CREATE TRIGGER n_tr INSERT ON t BEGIN UPDATE u SET b = 1 RETURNING *; END",
    "CREATE TRIGGER n_tr INSERT ON t BEGIN WITH x AS (SELECT 1) SELECT * FROM x; END",
    "CREATE TRIGGER n_tr INSERT ON t BEGIN END",
    "INSERT INTO t SELECT * FROM t WHERE true ON CONFLICT DO NOTHING",
    "INSERT INTO t VALUES (1, 2, 3, 4, 5, 6, 7) ON CONFLICT DO NOTHING",
    "INSERT INTO w (id) VALUES (1) ON CONFLICT DO NOTHING ON CONFLICT DO NOTHING",
    "SELECT a FROM t WHERE a = - - 1 AND b = + + 'x' AND c = ~ ~ 1",
    "SELECT 1 -- trailing comment",
    "SELECT /* inline */ 1 /* more */ + /**/ 2",
    "SELECT 1; SELECT 2; ; SELECT 3",
    "SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND 3",
    "SELECT a FROM t WHERE a BETWEEN b BETWEEN 1 AND 2 AND 3",
    "SELECT a FROM t WHERE a LIKE b < c ESCAPE d",
    "SELECT a FROM t WHERE a = b ESCAPE c",
    "SELECT a FROM t WHERE a LIKE b ESCAPE c ESCAPE d",
    "SELECT 1 NOT NULL NOT NULL, 1 ISNULL IS NULL, 1 IS NULL IS NOT NULL",
    "SELECT a -> 'x' ->> 'y' || 'z' FROM t",
    "SELECT * FROM t WHERE (a, b) = (1, 2) AND (a, b) < (SELECT a, b FROM u)",
    "SELECT CAST(1 AS INT) COLLATE BINARY",
    "SELECT 'a' COLLATE 'nocase'",
    "SELECT RAISE(IGNORE)",
    "SELECT * FROM t LIMIT 1 OFFSET 2 , 3",
    "SELECT * FROM t WHERE a IN ((1), (2))",
    "SELECT * FROM t WHERE a IN (SELECT 1 UNION SELECT 2)",
    "SELECT * FROM t WHERE a IN (VALUES (1))",
    "SELECT * FROM t WHERE a IN (WITH x AS (SELECT 1) SELECT * FROM x)",
    "SELECT * FROM t WHERE a IN t",
    "PRAGMA table_info = t",
    "PRAGMA main.cache_size(100)",
    "ATTACH 'x' || 'y' AS 'z'",
    "BEGIN DEFERRED TRANSACTION",
    "ROLLBACK TRANSACTION n_name TO SAVEPOINT sp",
    "RELEASE savepoint",
    "SAVEPOINT savepoint",
    "EXPLAIN QUERY PLAN WITH x AS (SELECT 1) SELECT * FROM x",
    "EXPLAIN CREATE TABLE n1 (a)",
    "EXPLAIN EXPLAIN SELECT 1",
    "VACUUM 'main'",
    "ANALYZE sqlite_master",
    "REINDEX nocase",
    "DROP VIEW main.v",
    "ALTER TABLE t ADD COLUMN n_e INT REFERENCES u (a) DEFERRABLE",
    "ALTER TABLE t ADD COLUMN n_e",
    "ALTER TABLE t RENAME COLUMN TO x",
    "CREATE TABLE n1 (a INT) WITHOUT ROWID STRICT",
    "CREATE TABLE n1 (a INT) WITHOUT rowid2",
    "CREATE TABLE n1 (a INT) STRICT,",
    "CREATE TABLE n1 (a INT CONSTRAINT)",
    "CREATE TABLE n1 (a INT DEFAULT)",
    "CREATE TABLE n1 (a INT DEFAULT (1)",
    "CREATE TABLE n1 (a INT PRIMARY KEY AUTOINCREMENT AUTOINCREMENT)",
    "CREATE TABLE n1 (a INT PRIMARY KEY ON CONFLICT)",
    "CREATE TABLE n1 (a INT CHECK a > 0)",
    "CREATE TABLE n1 (a INT REFERENCES)",
    "CREATE TABLE n1 (a INT AS (1) STORED VIRTUAL)",
    "CREATE TABLE n1 (a INT AS (1) WEIRD)",
    "CREATE TABLE n1 (a VARCHAR(1, 2, 3))",
    "CREATE TABLE n1 (a VARCHAR(-1), b DECIMAL(+1, -2))",
    "CREATE TABLE n1 (a VARCHAR(x))",
    "CREATE TABLE n1 (a, FOREIGN KEY (a) REFERENCES u (a) MATCH SIMPLE ON UPDATE CASCADE NOT DEFERRABLE)",
    "CREATE TABLE n1 (a, PRIMARY KEY (a) UNIQUE (a) CHECK (a))",
    "CREATE TABLE n1 (a, CONSTRAINT x)",
    "CREATE TABLE n1 (a, CONSTRAINT x,)",
    "CREATE VIRTUAL TABLE n_vt USING m(a; b)",
    "CREATE VIRTUAL TABLE n_vt USING m((a)",
    "CREATE VIRTUAL TABLE n_vt USING m(a))",
    "CREATE VIEW n_v AS VALUES (1)",
    "CREATE VIEW n_v () AS SELECT 1",
    "CREATE UNIQUE INDEX n_i ON t (a) WHERE",
    "CREATE INDEX IF NOT EXISTS n_i ON t (a COLLATE NOCASE DESC NULLS LAST)",
    "WITH RECURSIVE AS (SELECT 1) SELECT 2",
    "WITH x AS (SELECT 1), AS (SELECT 2) SELECT 3",
    "WITH x AS (SELECT 1) VALUES (1)",
    "WITH x AS (SELECT 1) REPLACE INTO t (a) VALUES (1)",
    "SELECT a FROM t GROUP BY a HAVING",
    "SELECT a FROM t WINDOW w AS",
    "SELECT a FROM t WINDOW w",
    "SELECT sum(a) OVER (ORDER BY a ROWS BETWEEN UNBOUNDED FOLLOWING AND CURRENT ROW) FROM t",
    "SELECT sum(a) OVER (ORDER BY a ROWS BETWEEN 1 PRECEDING) FROM t",
    "SELECT sum(a) OVER (ORDER BY a ROWS CURRENT) FROM t",
    "SELECT sum(a) OVER (PARTITION a) FROM t",
    "SELECT sum(a) FILTER (a > 1) FROM t",
    "SELECT sum(a) OVER () OVER () FROM t",
    "SELECT sum(a) OVER w1 FILTER (WHERE 1) FROM t",
    "SELECT * FROM t NATURAL JOIN u ON t.a = u.a",
    "SELECT * FROM t LEFT RIGHT JOIN u",
    "SELECT * FROM t OUTER JOIN u",
    "SELECT * FROM t INNER OUTER JOIN u",
    "SELECT * FROM t LEFT foo JOIN u",
    "SELECT * FROM t LEFT OUTER",
    "SELECT * FROM t ON 1",
    "SELECT * FROM t JOIN u ON",
    "SELECT * FROM t JOIN u USING ()",
    "SELECT * FROM json_each('[]') INDEXED BY x",
    "SELECT * FROM (SELECT 1) INDEXED BY x",
    "UPDATE t SET a = 1 ORDER BY a",
    "DELETE FROM t ORDER BY a",
    "DELETE FROM t WHERE a = 1 RETURNING a LIMIT 1",
    "UPDATE t SET a = 1 FROM u JOIN w ON u.a = w.id WHERE t.a = u.a",
    "UPDATE t SET a = 1 RETURNING a AS x, *",
    "INSERT INTO t (a) VALUES (1) RETURNING",
    "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET",
    "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO",
    "INSERT INTO t (a) VALUES (1) ON CONFLICT () DO NOTHING",
    "INSERT OR INTO t (a) VALUES (1)",
    "REPLACE OR IGNORE INTO t (a) VALUES (1)",
};

// True when SQLite's message reports a failure of its tokenizer or parser (rather than of name
// resolution or code generation).
bool is_parse_failure(std::string_view message) {
  // Substrings of SQLite's error texts that count as a verdict on syntax. Several come from checks
  // SQLite makes while it builds its parse tree (join types, INDEXED BY placement, RETURNING
  // inside a trigger, table options, DISTINCT in window functions), so the parser must refuse
  // those texts as well. A message that matches none of them is treated as a failure after
  // parsing, and callers count that text as one that parses.
  static const char* const kParseMessages[] = {
      "syntax error", "unrecognized token", "incomplete input",
      "should come after",  // ORDER BY/LIMIT before a compound operator
      "unknown join type", "unknown or unsupported join type", "a JOIN clause is required before",
"qualified table names are not allowed on INSERT",
      "the INDEXED BY clause is not allowed", "cannot use RETURNING in a trigger",
      "unknown table option", "DISTINCT is not supported for window functions",
  };
  // A substring match rather than equality, because SQLite wraps the core message, as in `near
  // "FROM": syntax error`.
  for (const char* m : kParseMessages)
    if (message.find(m) != std::string_view::npos) return true;
  return false;
}

// True when SQLite's verdict says nothing about the syntax of `text`: SQLite checks names and
// column definitions of CREATE and ALTER statements while it parses them, and stops at the first
// such error, before it would reach a later syntax error. "N columns assigned M values" comes
// from the parser for a row value but from name resolution for a subquery.
bool verdict_is_unknown(std::string_view text, std::string_view message) {
  // A syntax verdict is trusted for any statement kind and position; only failures after parsing
  // need the checks below.
  if (is_parse_failure(message)) return false;
  // A statement that fails after parsing hides whether the statements after it parse.
  std::vector<Token> tokens;
  // Tokenized again here, separately from the parser under test, only to find statement
  // boundaries.
  TokenizeError error;
  // When the text does not tokenize, the boundary check is skipped and the verdict rests on the
  // message checks alone.
  if (tokenize(text, tokens, error)) {
    // Set once a semicolon is seen. A significant token after it means a later statement that
    // SQLite never judged, because prepare stops at the first failing statement. For example, in
    // "SELECT a FROM nope; SELEC 1" the missing table stops SQLite before it reaches the bad
    // keyword.
    bool semicolon = false;
    // Trailing semicolons and whitespace after the last statement do not make the verdict unknown;
    // only a significant token after a semicolon does.
    for (const Token& t : tokens) {
      if (t.kind == TokenKind::Semicolon) semicolon = true;
      else if (t.kind != TokenKind::Whitespace && semicolon) return true;
    }
  }
  // SQLite can give this message from either its parser or its name resolution, so no message of
  // this kind is trusted.
  if (message.find("columns assigned") != std::string_view::npos) return true;
  // A CREATE or ALTER failure that is not a syntax error can come before a later syntax error in
  // the same statement. The match is on the exact upper-case prefix at byte 0, which is how every
  // such corpus entry is written.
  return text.starts_with("CREATE") || text.starts_with("ALTER");
}

// The reference side of every test: one in-memory database holding kSchema. prepare gives SQLite's
// verdict on a text, and program gives its compiled instruction listing for comparison. Texts are
// only prepared and never stepped (EXPLAIN lists a program without running it), so the CREATE,
// DROP and INSERT texts of the corpus never change the schema, and each text is judged against the
// same tables.
class SqliteOracle {
 public:
  // Each test builds its own oracle, so all four tests start from an identical database.
  SqliteOracle() {
    sqlite3_open(":memory:", &db_);
    char* err = nullptr;
    // A schema that fails to load is reported as a test failure but does not stop construction;
    // later verdicts would then see missing names.
    sqlite3_exec(db_, kSchema, nullptr, nullptr, &err);
    if (err != nullptr) {
      ADD_FAILURE() << err;
      sqlite3_free(err);
    }
  }
  // Every statement made by prepare and program is finalized before these methods return, so
  // closing here has nothing left open on the handle.
  ~SqliteOracle() { sqlite3_close(db_); }

  // SQLite's verdict on one text.
  struct Outcome {
    // True only when every statement in the text compiled.
    bool prepared = false;
    // Set from is_parse_failure on the first failing statement's message.
    bool parse_failure = false;
    // When set, the tests skip the text and it counts toward no total.
    bool unknown = false;  // the failure hides whether the text parses
    // SQLite's error text for the first failing statement; empty when prepared.
    std::string message;
  };

  // Prepares every statement of `text` in turn.
  Outcome prepare(const std::string& text) {
    // Defaults to not prepared; set to true just below, before the first statement is tried.
    Outcome out;
    const char* tail = text.c_str();
    const char* end = tail + text.size();
    out.prepared = true;
    // sqlite3_prepare_v2 compiles only the first statement and reports where it stopped, so the
    // loop moves tail forward one statement at a time until the input is used up.
    while (tail < end) {
      sqlite3_stmt* stmt = nullptr;
      // The byte length is passed explicitly, and tail is set to just past the compiled statement,
      // ready for the next pass.
      int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &tail);
      // Only the verdict matters, so each statement is freed at once; finalizing a null statement
      // is a no-op in SQLite.
      sqlite3_finalize(stmt);
      // Stops at the first failure. Statements after it are never prepared, which is why
      // verdict_is_unknown gets the whole text.
      if (rc != SQLITE_OK) {
        out.prepared = false;
        out.message = sqlite3_errmsg(db_);
        out.parse_failure = is_parse_failure(out.message);
        // Given the full text rather than the failing statement, so it can see whether more
        // statements follow.
        out.unknown = verdict_is_unknown(text, out.message);
        return out;
      }
      // SQLite returns no statement with SQLITE_OK when the input it was given holds no SQL, only
      // whitespace or comments; the loop ends there.
      if (stmt == nullptr) break;
    }
    return out;
  }

  // The rows of EXPLAIN <text>, one string per instruction; empty when it does not prepare.
  std::vector<std::string> program(const std::string& text, bool ignore_strings) {
    // One row per instruction, formatted as opcode|p1|p2|p3|p4|p5. Addresses are left out, but row
    // order keeps the position of each instruction.
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    // EXPLAIN makes SQLite return the instruction list of the compiled statement as rows, without
    // running it.
    std::string sql = "EXPLAIN " + text;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return rows;
    // Each step yields one instruction. Columns are address, opcode, p1 to p5 and comment, so
    // column 1 is the opcode.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string opcode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      std::string row = opcode;
      // Columns 2 to 6 are p1 to p5. The address (0) and comment (7) columns are not compared.
      for (int c = 2; c <= 6; ++c) {
        const unsigned char* v = sqlite3_column_text(stmt, c);
        // A NULL operand, common in p4, becomes the text "NULL", so it still takes a field in the
        // row.
        std::string value = v != nullptr ? reinterpret_cast<const char*>(v) : "NULL";
        // The text of a CREATE statement is stored as written; the instructions around it are
        // what must match.
        if (c == 5 && (opcode == "Init" || (ignore_strings && (opcode == "String8" || opcode == "ParseSchema")))) value = "*";
        // The separator keeps neighbouring operands from running together, so "1|23" and "12|3"
        // stay distinct.
        row += "|" + value;
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  // Owned by the oracle: opened in the constructor and closed in the destructor.
  sqlite3* db_ = nullptr;
};

// The significant tokens of `text` as byte ranges.
std::vector<std::pair<std::uint32_t, std::uint32_t>> token_ranges(std::string_view text) {
  // Filled by tokenize; only its significant entries are kept.
  std::vector<Token> tokens;
  TokenizeError error;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // A text that does not tokenize gets no ranges, so expanded_corpus adds it unchanged with no
  // variants, and the substitution and random-tail tests make nothing from it.
  if (!tokenize(text, tokens, error)) return out;
  for (const Token& t : tokens)
    if (t.kind != TokenKind::Whitespace) out.emplace_back(t.begin, t.end);
  return out;
}

// The corpus, its truncations and its single-token deletions.
std::vector<std::string> expanded_corpus() {
  // Removes duplicates while out keeps the order in which texts were first produced, so failure
  // reports come in corpus order.
  std::set<std::string> seen;
  std::vector<std::string> out;
  // Different corpus entries often share a prefix, and the set keeps each such text to one check.
  auto add = [&](std::string s) {
    if (seen.insert(s).second) out.push_back(std::move(s));
  };
  for (const char* base : kCorpus) {
    std::string text = base;
    // Each corpus entry is checked whole first.
    add(text);
    auto ranges = token_ranges(text);
    // Truncations. Starting at i = 1 leaves out the empty prefix. Each prefix ends just before
    // token i and keeps the whitespace before it: "SELECT a FROM t" gives "SELECT ", "SELECT a "
    // and "SELECT a FROM ".
    for (std::size_t i = 1; i < ranges.size(); ++i) add(text.substr(0, ranges[i].first));
    // Deletions of one token each, with the spacing around it kept: removing "a" from "SELECT a
    // FROM t" gives "SELECT  FROM t".
    for (std::size_t i = 0; i < ranges.size(); ++i)
      add(text.substr(0, ranges[i].first) + text.substr(ranges[i].second));
  }
  return out;
}

// The main agreement check over the expanded corpus. It counts every text whose verdicts differ,
// but prints details for only the first 40.
TEST(SqlParserDifferential, AcceptsExactlyWhatSqliteParses) {
  SqliteOracle oracle;
  std::vector<std::string> corpus = expanded_corpus();
  // Guards against an expansion that silently produced almost nothing, for example if tokenize
  // failed on every entry.
  ASSERT_GT(corpus.size(), 2000u);
  int accepted = 0, refused = 0, mismatches = 0;
  for (const std::string& text : corpus) {
    // SQLite is asked first, because an unknown verdict skips the text before it counts toward any
    // total.
    SqliteOracle::Outcome sqlite = oracle.prepare(text);
    auto ours = parse(text);
    if (sqlite.unknown) continue;
    // A failure that is not a parse failure still counts as parsing. "SELECT a FROM nope" fails
    // with "no such table", yet the parser must accept it.
    bool sqlite_parses = sqlite.prepared || !sqlite.parse_failure;
    if (ours.has_value() != sqlite_parses) {
      // Output stays bounded on a broad regression; every mismatch is still counted for the check
      // at the end.
      if (++mismatches <= 40) {
        ADD_FAILURE() << "text: " << text << "\n  sqlite: " << (sqlite.prepared ? "prepared" : sqlite.message)
                      << "\n  parser: " << (ours ? "accepted" : ours.error().describe());
      }
    }
    (ours ? accepted : refused)++;
  }
  // One disagreement in either direction fails the test.
  EXPECT_EQ(mismatches, 0);
  // Both floors make sure the corpus keeps testing acceptance and refusal, rather than passing on
  // one side alone.
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 500);
}

// Statement kinds whose compiled program stores their own text as string operands, which program
// masks when asked.
bool is_ddl(const Statement& statement) {
  // Any kind not listed, DROP included, returns false, so all of its string operands are compared.
  switch (statement.kind) {
    case StatementKind::CreateTable: case StatementKind::CreateIndex: case StatementKind::CreateView:
    case StatementKind::CreateTrigger: case StatementKind::CreateVirtualTable: case StatementKind::AlterTable:
      return true;
    default:
      return false;
  }
}

// Every token of every corpus statement replaced in turn by tokens that often change a parse,
// and the same tokens inserted before it. Accepted texts that SQLite prepares must also render
// to the same program.
TEST(SqlParserDifferential, AgreesOnSubstitutedAndInsertedTokens) {
  // Tokens chosen because they often turn a valid text invalid or the reverse: brackets, list
  // commas, keywords that open clauses, and a keyword that is also a column name of t.
  static const char* const kReplacements[] = {"(", ")", ",", "AND", "NOT", "key", "SELECT", "1", "AS", "ON",
                                              "'s'", "*", "=", "IS", "DEFAULT"};
  // A single oracle serves the whole test. Since nothing is executed, the order of mutations
  // cannot affect a verdict.
  SqliteOracle oracle;
  // Shared across all bases, because the same mutated text often comes from different corpus
  // entries.
  std::set<std::string> seen;
  int checked = 0, mismatches = 0, rendered_checked = 0;
  for (const char* base : kCorpus) {
    std::string text = base;
    // For each significant token and each replacement, two texts are built.
    auto ranges = token_ranges(text);
    for (const auto& range : ranges) {
      for (const char* replacement : kReplacements) {
        // With insert 0 the token is replaced; with insert 1 the replacement and a space go before
        // it. For "(" at token "a" of "SELECT a FROM t" this gives "SELECT ( FROM t" and "SELECT (
        // a FROM t".
        for (int insert = 0; insert < 2; ++insert) {
          std::string mutated = text.substr(0, range.first) + replacement + (insert ? " " : "") +
                                text.substr(insert ? range.first : range.second);
          // Repeated texts are skipped before either side is asked.
          if (!seen.insert(mutated).second) continue;
          SqliteOracle::Outcome sqlite = oracle.prepare(mutated);
          // Unknown verdicts are left out of checked as well as mismatches.
          if (sqlite.unknown) continue;
          bool sqlite_parses = sqlite.prepared || !sqlite.parse_failure;
          auto ours = parse(mutated);
          // Counts only texts that both sides judged.
          ++checked;
          if (ours.has_value() != sqlite_parses) {
            if (++mismatches <= 40)
              ADD_FAILURE() << "text: " << mutated << "\n  sqlite: " << (sqlite.prepared ? "prepared" : sqlite.message)
                            << "\n  parser: " << (ours ? "accepted" : ours.error().describe());
            // A mismatched text has no meaningful rendering to check, so it goes no further.
            continue;
          }
          // The rendering check runs only on single-statement texts that SQLite prepared, because
          // render_statement renders one statement at a time.
          if (!sqlite.prepared || !ours || ours->size() != 1) continue;
          const Statement& statement = (*ours)[0];
          std::string rendered = render_statement(statement);
          SqliteOracle::Outcome again = oracle.prepare(rendered);
          // A rendering that SQLite refuses is a failure even when the parse agreed.
          EXPECT_TRUE(again.prepared) << mutated << "\n  rendered: " << rendered << "\n  " << again.message;
          // program prepends EXPLAIN, so an EXPLAIN statement would be explained again. Such
          // statements are only required to prepare.
          if (statement.kind != StatementKind::Explain) {
            // Both programs are built with the same DDL masking, so only the instructions around
            // stored CREATE text have to match.
            EXPECT_EQ(oracle.program(mutated, is_ddl(statement)), oracle.program(rendered, is_ddl(statement)))
                << mutated << "\n  rendered: " << rendered;
          }
          // Counts the single-statement texts that went through the rendering check.
          ++rendered_checked;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The floors confirm that the loops ran over the full corpus and replacement list.
  EXPECT_GT(checked, 20000);
  EXPECT_GT(rendered_checked, 1000);
}

// The seed of the random texts; VELKORO_SQL_FUZZ_SEED picks another one.
std::uint32_t seed_for_random_tails() {
  // Unset means the fixed seed 7, so runs are repeatable by default.
  const char* env = std::getenv("VELKORO_SQL_FUZZ_SEED");
  // Parsed as decimal; text with no digits yields 0, and a value too large for the seed type is
  // reduced by the cast.
  return env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 7u;
}

// Random texts: a short random prefix of a corpus statement followed by random tokens.
TEST(SqlParserDifferential, AgreesOnRandomTokenTails) {
  static const char* const kVocabulary[] = {
      "SELECT", "FROM", "WHERE", "t", "u", "a", "b", "key", "1", "'s'", "?", "(", ")", ",", ".", "*", "+", "-",
      "=", "<", "AND", "OR", "NOT", "NULL", "IS", "IN", "LIKE", "ESCAPE", "BETWEEN", "CASE", "WHEN", "THEN",
      "ELSE", "END", "AS", "JOIN", "LEFT", "ON", "USING", "GROUP", "BY", "ORDER", "LIMIT", "OFFSET", "UNION",
      "ALL", "VALUES", "DEFAULT", "COLLATE", "nocase", "DESC", "NULLS", "FIRST", "OVER", "FILTER", "WINDOW",
      "PARTITION", "ROWS", "CURRENT", "ROW", "EXISTS", "CAST", "INT", "PRIMARY", "KEY", "ISNULL", "DISTINCT",
      "WITH", "RECURSIVE", ";", "REPLACE", "DO", "NOTHING", "SET", "RETURNING", "INDEXED", "GENERATED", "ALWAYS",
      "->", "||", "~", "==", "<>", "x'00'", "1.5", "$v", "[q]", "\"d\"", "raise", "IGNORE", "TRUE",
  };
  // With a fixed seed and the same standard library, the sequence of texts repeats, so a reported
  // mismatch can be reproduced.
  std::mt19937 rng(seed_for_random_tails());
  // Returns an index in [0, n - 1], where n must be at least 1. The check on ranges and the fixed,
  // non-empty tables keep every call in range.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  SqliteOracle oracle;
  const std::size_t corpus_size = sizeof(kCorpus) / sizeof(kCorpus[0]);
  const std::size_t vocabulary_size = sizeof(kVocabulary) / sizeof(kVocabulary[0]);
  int mismatches = 0, accepted = 0;
  // 60,000 random texts per run, each judged by both sides.
  for (int i = 0; i < 60000; ++i) {
    std::string base = kCorpus[pick(corpus_size)];
    auto ranges = token_ranges(base);
    if (ranges.empty()) continue;
    // The prefix ends just before a random significant token. Choosing token 0 leaves an empty
    // prefix, so the text is only the random tail.
    std::string text = base.substr(0, ranges[pick(ranges.size())].first);
    // Between one and six random tokens are added.
    std::size_t extra = 1 + pick(6);
    // Each token is preceded by a space, so neighbours such as "-" and ">" never merge into "->".
    // Because ";" is in the vocabulary, tails can open new statements, and verdict_is_unknown then
    // skips any whose later statements SQLite never judged.
    for (std::size_t k = 0; k < extra; ++k) text += std::string(" ") + kVocabulary[pick(vocabulary_size)];
    SqliteOracle::Outcome sqlite = oracle.prepare(text);
    if (sqlite.unknown) continue;
    bool sqlite_parses = sqlite.prepared || !sqlite.parse_failure;
    auto ours = parse(text);
    // Counts the parser's acceptances over the judged texts, mismatched ones included.
    if (ours) ++accepted;
    // The mismatch count rises only for disagreeing texts, and the first 40 of them are printed.
    if (ours.has_value() != sqlite_parses && ++mismatches <= 40)
      ADD_FAILURE() << "text: " << text << "\n  sqlite: " << (sqlite.prepared ? "prepared" : sqlite.message)
                    << "\n  parser: " << (ours ? "accepted" : ours.error().describe());
  }
  EXPECT_EQ(mismatches, 0);
  // Ensures the random texts are not almost all invalid, so the acceptance side is tested too.
  EXPECT_GT(accepted, 1000);
}

// Checks renderings over the expanded corpus without mutations, for every text SQLite prepares.
TEST(SqlParserDifferential, RenderedStatementsCompileToTheSameProgram) {
  SqliteOracle oracle;
  int compared = 0;
  for (const std::string& text : expanded_corpus()) {
    // Only texts SQLite prepares have a program to compare.
    if (!oracle.prepare(text).prepared) continue;
    auto ours = parse(text);
    // Refusals, and texts with several statements or none, are left out.
    if (!ours || ours->size() != 1) continue;
    const Statement& statement = (*ours)[0];
    std::string rendered = render_statement(statement);
    SqliteOracle::Outcome again = oracle.prepare(rendered);
    // ASSERT rather than EXPECT: a rendering that does not prepare ends the test at the first such
    // text.
    ASSERT_TRUE(again.prepared) << text << "\n  rendered: " << rendered << "\n  " << again.message;
    // An EXPLAIN statement stops after the prepare check, because program would wrap it in a
    // second EXPLAIN.
    if (statement.kind == StatementKind::Explain) continue;
    bool ddl = is_ddl(statement);
    // DDL masking hides the CREATE text as written, so a rendering with different spelling or
    // spacing still matches if the instructions agree.
    EXPECT_EQ(oracle.program(text, ddl), oracle.program(rendered, ddl)) << text << "\n  rendered: " << rendered;
    ++compared;
  }
  // The floor confirms that enough single statements were compared.
  EXPECT_GT(compared, 300);
}

}  // namespace
}  // namespace velkoro::platform::sql
