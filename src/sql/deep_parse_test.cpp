// The front end's parse on very deep input: parse, walk, render and free long operator chains on
// a small thread stack, so that no stage of the pipeline recurses once per term.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/sql/sql_render.h"
#include "platform/sql/sql_walk.h"
#include "sql/parse.h"

namespace velkoro::sql {
namespace {

using platform::sql::render_statement;
using platform::sql::RenderOptions;
using platform::sql::walk;
using platform::sql::WalkAction;
using platform::sql::WalkFrame;

// ------------------------------------------------------------------------------------------------
// Deep input: parse, walk, render and free a 30,000-term chain on a 256 KiB stack.

struct DeepRun {
  std::string text;
  bool ok = false;
  std::size_t nodes = 0;
  std::size_t rendered = 0;
  std::string error;
};

void* run_deep(void* arg) {
  auto* run = static_cast<DeepRun*>(arg);
  auto parsed = parse_sql(run->text, SqlDialect::SQLite);
  if (!parsed) {
    run->error = parsed.error().diagnostic();
    return nullptr;
  }
  walk(parsed->statements[0], [&](const WalkFrame&) {
    ++run->nodes;
    return WalkAction::Continue;
  });
  run->rendered = render_statement(parsed->statements[0]).size();
  RenderOptions grouped;
  grouped.parenthesize_all = true;
  run->rendered += render_statement(parsed->statements[0], grouped).size() > 0 ? 0 : 1;
  parsed->statements.clear();
  run->ok = true;
  return nullptr;
}

TEST(SqlParser, DeepChainsNeedNoDeepStack) {
  auto chain = [](const std::string& head, const std::string& link, int terms) {
    std::string out = head;
    for (int i = 1; i < terms; ++i) out += link;
    return out;
  };
  const std::string texts[] = {
      chain("SELECT 1", "+1", 30000),
      chain("SELECT 1", " OR 1", 12000),
      chain("SELECT 1", "=1", 30000),
      chain("SELECT 1", " ISNULL", 9000),
      chain("SELECT 'a'", " LIKE 'a'", 7000),
      chain("SELECT a", " COLLATE b", 6000),
      chain("SELECT 1", " IN (1)", 9000),
      chain("SELECT 1", " BETWEEN 1 AND 1", 4000),
      chain("SELECT 1", " IS NOT 1", 7000),
      chain("SELECT 1", " NOT NULL", 7000),
      chain("SELECT '{}'", "->'a'", 9000),
      chain("SELECT 'a'", "||'a'", 12000),
      chain("SELECT 1", " UNION SELECT 1", 4000),
      chain("SELECT 1 FROM t", " JOIN t", 7000),
      chain("INSERT INTO t VALUES (1)", ",(1)", 15000),
      // Nesting as deep as the parser allows, a long chain at the bottom.
      chain(chain("SELECT ", "(SELECT ", 16) + "1", "+1", 20000) + std::string(15, ')'),
  };
  for (const std::string& text : texts) {
    ASSERT_LE(text.size(), 65536u);
    DeepRun run;
    run.text = text;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run_deep, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(run.ok) << text.substr(0, 40) << ": " << run.error;
    EXPECT_GT(run.nodes, 6000u) << text.substr(0, 40);
    EXPECT_GT(run.rendered, 0u);
  }
}

}  // namespace
}  // namespace velkoro::sql
