// Message-id index throughput: adds into a fresh "msg-tree.dat", then finds
// of present and absent ids in random order, warm (same open file) and cold
// (after reopening: no inner blocks in memory; the OS cache stays warm for
// both engines). SQLite runs the same keys as a reference: a table keyed by
// the id (WITHOUT ROWID, NOCASE like the tree), journal and sync off, one
// autocommit insert per add so every acknowledged add is in the file as with
// the tree. SQLite is loaded at run time, so the benchmark needs no extra
// link library; without it only the tree figures are printed.
//
// Arguments: --keys=N (default 1000000), --dir=PATH (default: a new folder
// in /tmp, removed at the end), --with-txn (also SQLite's adds in a single
// transaction, for comparison only), then the usual benchmark flags.
// Ends with "ratio NAME VALUE" lines: find_vs_sqlite and add_vs_sqlite
// (tree rate / SQLite rate, goal >= 1) and file_vs_keys (tree file size /
// key bytes, goal <= 2).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/tree.h"

namespace {

// Count of ids added and also of queries; "--keys" sets it, with a floor of 1000.
long g_keys = 1000000;
bool g_with_txn = false;
std::string g_dir;
// g_present holds the ids in add order. g_queries and g_query_hit run in parallel: g_query_hit[i]
// is 1 when g_queries[i] was drawn from g_present.
std::vector<std::string> g_present, g_queries;
std::vector<char> g_query_hit;
// Sum of the lengths of the present ids; it is the divisor of file_vs_keys.
double g_key_bytes = 0;

// Per-second rates stored by the benchmark bodies and read by main after all runs; a rate whose
// run never stored one stays 0.
struct Rates {
  double add = 0, find_warm = 0, find_cold = 0, add_txn = 0;
};
Rates g_tree, g_sql;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Message-ids of the shapes seen in binary groups; the index i is folded
// into the random-looking part so every id is distinct.
const char* kHosts[] = {"news.example.com", "reader01.example.net", "powerpost.example.org",
                        "nntp.example.de",  "camelsystem.example",  "JBinUp.local"};
const char kB62[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Writes len base-62 digits of v, least significant first, padding with '0' once v runs out.
// B62(63, 3): 63 % 62 = 1 gives '1', 63 / 62 = 1 gives '1', then 0 gives '0', so the result is
// "110".
std::string B62(uint64_t v, int len) {
  std::string s;
  for (int i = 0; i < len; ++i) {
    s += kB62[v % 62];
    v /= 62;
  }
  return s;
}

// The rng picks one of four id shapes and also fills their random-looking fields, so the ids
// depend on the order of calls on the shared generator.
std::string MessageId(uint64_t i, std::mt19937_64& rng) {
  uint64_t u = i * 0x9E3779B97F4A7C15ull;  // distinct for distinct i
  char b[160];
  switch (rng() % 4) {
    case 0:
      snprintf(b, sizeof b, "<part%dof%d.%s%s@%s>", int(rng() % 60 + 1), int(rng() % 60 + 60), B62(u, 11).c_str(),
               B62(rng(), 9).c_str(), kHosts[rng() % 6]);
      break;
    case 1:
      snprintf(b, sizeof b, "<%08llx$0$%llu$%08x@%s>", (unsigned long long)(u >> 32), (unsigned long long)(i + 100000),
               unsigned(rng()), kHosts[rng() % 6]);
      break;
    case 2:
      snprintf(b, sizeof b, "<%s.%llu.%d@%s>", B62(u, 12).c_str(), (unsigned long long)(1600000000 + rng() % 100000000),
               int(rng() % 1000), kHosts[rng() % 6]);
      break;
    default:
      snprintf(b, sizeof b, "<%s$%s@%s>", B62(rng(), 16).c_str(), B62(u, 12).c_str(), kHosts[rng() % 6]);
  }
  return b;
}

// Builds the keys only on the first call, so whichever benchmark runs first pays for it. The fixed
// seed makes every run use the same keys.
void MakeKeys() {
  if (!g_present.empty()) return;
  std::mt19937_64 rng(42);
  g_present.reserve(size_t(g_keys));
  for (long i = 0; i < g_keys; ++i) g_present.push_back(MessageId(uint64_t(i), rng));
  for (auto& k : g_present) g_key_bytes += double(k.size());
  // Half present ids, half ids never added, in random order.
  g_queries.reserve(size_t(g_keys));
  // Even i takes a random present id, so an id can repeat. Odd i makes an id from index g_keys +
  // i, which lies past every added index. With 1000 keys this gives 500 hits and 500 misses.
  std::vector<std::pair<std::string, char>> q;
  for (long i = 0; i < g_keys; ++i) {
    if (i % 2 == 0)
      q.emplace_back(g_present[size_t(rng() % uint64_t(g_keys))], 1);
    else
      q.emplace_back(MessageId(uint64_t(g_keys + i), rng), 0);
  }
  // Mixes hits and misses so the finds do not strictly alternate between them.
  std::shuffle(q.begin(), q.end(), rng);
  for (auto& [k, hit] : q) {
    g_queries.push_back(std::move(k));
    g_query_hit.push_back(hit);
  }
}

std::string TreePath() { return g_dir + "/msg-tree.dat"; }

// ---- the tree ----

void TreeAdds(benchmark::State& state) {
  MakeKeys();
  TreeInit();
  // Closes a tree left open so that TreeNew2 starts a fresh file.
  if (TreeIsOpen(kTreeMsg)) TreeClose(kTreeMsg);
  for (auto _ : state) {
    if (TreeNew2(kTreeMsg, TreePath(), 16) != 0) {
      state.SkipWithError("cannot create the tree");
      return;
    }
    TreeRecord rec;
    auto t0 = Clock::now();
    for (size_t i = 0; i < g_present.size(); ++i) {
      // These are the same values each SQLite row gets: status 2, 17 and the key's index.
      rec.SetWord(4, 17);
      rec.SetWord(8, uint32_t(i));
      if (TreeAdd(kTreeMsg, g_present[i], 0x2, rec) != 0) {
        state.SkipWithError("add failed");
        return;
      }
    }
    // Only the add loop is timed; creating the file is not.
    g_tree.add = double(g_present.size()) / Seconds(t0);
  }
  // The size is taken after the adds while the tree is still open. The tree stays open for
  // tree/find_warm.
  struct stat st;
  stat(TreePath().c_str(), &st);
  state.counters["file_MB"] = double(st.st_size) / 1e6;
  state.counters["key_MB"] = g_key_bytes / 1e6;
  state.SetItemsProcessed(int64_t(g_present.size()));
}

void TreeFinds(benchmark::State& state, bool cold, double& rate) {
  MakeKeys();
  // Opens the file only when it is not already open. Without an earlier tree/add, or an existing
  // file in --dir, it stops here.
  if (!TreeIsOpen(kTreeMsg) && TreeOpen(kTreeMsg, TreePath()) != 0) {
    state.SkipWithError("run the adds first");
    return;
  }
  long misses = 0;
  for (auto _ : state) {
    // A cold round closes and reopens the tree before the clock starts, so the reopen itself is
    // not timed.
    if (cold) {
      TreeClose(kTreeMsg);
      TreeOpen(kTreeMsg, TreePath());
    }
    auto t0 = Clock::now();
    for (size_t i = 0; i < g_queries.size(); ++i) {
      long r = TreeFind(kTreeMsg, g_queries[i]);
      // A find counts as a hit when TreeFind returns more than 0.
      if ((r > 0) != bool(g_query_hit[i])) ++misses;
    }
    rate = double(g_queries.size()) / Seconds(t0);
  }
  // The rate is already stored; a wrong result only marks the run as an error.
  if (misses) state.SkipWithError("wrong find results");
  state.SetItemsProcessed(int64_t(g_queries.size()));
}

// ---- SQLite, loaded at run time ----

struct Sql {
  // Set once a load has opened the library; a later Load then returns at once. The function
  // pointers below are filled from it by dlsym.
  void* lib = nullptr;
  decltype(&sqlite3_open) open;
  decltype(&sqlite3_close) close;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_prepare_v2) prepare;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_finalize) finalize;

  bool Load() {
    if (lib) return true;
    lib = dlopen("libsqlite3.so.0", RTLD_NOW);
    if (!lib) return false;
    auto get = [&](auto& fn, const char* name) {
      // Casts to the type of the member being filled, so each pointer takes its type from the
      // sqlite3.h declaration.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    return get(open, "sqlite3_open") && get(close, "sqlite3_close") && get(exec, "sqlite3_exec") &&
           get(prepare, "sqlite3_prepare_v2") && get(bind_text, "sqlite3_bind_text") &&
           get(bind_int64, "sqlite3_bind_int64") && get(step, "sqlite3_step") && get(reset, "sqlite3_reset") &&
           get(finalize, "sqlite3_finalize");
  }
  // A fresh open deletes the old file and creates the table. Otherwise it opens the table left by
  // sqlite/add. Journal and sync are turned off on each open.
  sqlite3* Open(bool fresh) {
    std::string p = g_dir + "/ids.sqlite";
    if (fresh) std::filesystem::remove(p);
    sqlite3* db = nullptr;
    if (open(p.c_str(), &db) != SQLITE_OK) return nullptr;
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    if (fresh)
      exec(db,
           "CREATE TABLE ids(id TEXT PRIMARY KEY COLLATE NOCASE, status INT, grp INT, num INT, servers INT)"
           " WITHOUT ROWID",
           nullptr, nullptr, nullptr);
    return db;
  }
};
Sql sql;

void SqlAdds(benchmark::State& state, bool one_txn) {
  MakeKeys();
  if (!sql.Load()) {
    state.SkipWithError("libsqlite3.so.0 not found");
    return;
  }
  for (auto _ : state) {
    sqlite3* db = sql.Open(true);
    sqlite3_stmt* st = nullptr;
    // The fixed values 2, 17 and 0 match the tree record; only the id and the index are bound.
    sql.prepare(db, "INSERT INTO ids VALUES(?,2,17,?,0)", -1, &st, nullptr);
    auto t0 = Clock::now();
    if (one_txn) sql.exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < g_present.size(); ++i) {
      // SQLITE_STATIC is used because the g_present strings outlive each step.
      sql.bind_text(st, 1, g_present[i].data(), int(g_present[i].size()), SQLITE_STATIC);
      sql.bind_int64(st, 2, int64_t(i));
      if (sql.step(st) != SQLITE_DONE) {
        state.SkipWithError("insert failed");
        break;
      }
      sql.reset(st);
    }
    if (one_txn) sql.exec(db, "COMMIT", nullptr, nullptr, nullptr);
    (one_txn ? g_sql.add_txn : g_sql.add) = double(g_present.size()) / Seconds(t0);
    sql.finalize(st);
    sql.close(db);
  }
  state.SetItemsProcessed(int64_t(g_present.size()));
}

// Shared by the warm and cold finds so the warm run reuses one connection; main closes it.
sqlite3* g_db = nullptr;

void SqlFinds(benchmark::State& state, bool cold, double& rate) {
  MakeKeys();
  if (!sql.Load()) {
    state.SkipWithError("libsqlite3.so.0 not found");
    return;
  }
  long misses = 0;
  for (auto _ : state) {
    // Warm opens only when no connection exists yet; cold reopens on each round.
    if (cold || !g_db) {
      if (g_db) sql.close(g_db);
      g_db = sql.Open(false);
    }
    sqlite3_stmt* st = nullptr;
    sql.prepare(g_db, "SELECT status FROM ids WHERE id=?", -1, &st, nullptr);
    auto t0 = Clock::now();
    for (size_t i = 0; i < g_queries.size(); ++i) {
      sql.bind_text(st, 1, g_queries[i].data(), int(g_queries[i].size()), SQLITE_STATIC);
      // SQLITE_ROW means the id was found. The statement is reset before the next bind.
      bool hit = sql.step(st) == SQLITE_ROW;
      sql.reset(st);
      if (hit != bool(g_query_hit[i])) ++misses;
    }
    rate = double(g_queries.size()) / Seconds(t0);
    sql.finalize(st);
  }
  if (misses) state.SkipWithError("wrong find results");
  state.SetItemsProcessed(int64_t(g_queries.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  // argv[0] matches no flag, so it is kept first in args as benchmark::Initialize expects.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--keys=", 7) == 0)
      g_keys = std::max(1000L, std::atol(argv[i] + 7));
    else if (std::strcmp(argv[i], "--with-txn") == 0)
      g_with_txn = true;
    else if (std::strncmp(argv[i], "--dir=", 6) == 0)
      g_dir = argv[i] + 6;
    else
      args.push_back(argv[i]);
  }
  // Only a folder created here is removed at the end; a --dir folder is left in place.
  bool own_dir = g_dir.empty();
  if (own_dir) {
    char t[] = "/tmp/orvalt-tree-bench-XXXXXX";
    if (!mkdtemp(t)) return 1;
    g_dir = t;
  }
  auto reg = [](const char* name, auto fn) {
    // Each benchmark runs exactly one iteration, timed on wall time in milliseconds.
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  // Registration order matters: the adds must fill each file before its finds run. The
  // one-transaction adds come last because they recreate ids.sqlite.
  reg("tree/add", TreeAdds);
  reg("tree/find_warm", [](benchmark::State& s) { TreeFinds(s, false, g_tree.find_warm); });
  reg("tree/find_cold", [](benchmark::State& s) { TreeFinds(s, true, g_tree.find_cold); });
  reg("sqlite/add", [](benchmark::State& s) { SqlAdds(s, false); });
  reg("sqlite/find_warm", [](benchmark::State& s) { SqlFinds(s, false, g_sql.find_warm); });
  reg("sqlite/find_cold", [](benchmark::State& s) { SqlFinds(s, true, g_sql.find_cold); });
  if (g_with_txn) reg("sqlite/add_one_transaction", [](benchmark::State& s) { SqlAdds(s, true); });

  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Zero-initialised, so the reported size is 0 if the tree file is missing.
  struct stat st {};
  stat(TreePath().c_str(), &st);
  TreeClose(kTreeMsg);
  if (g_db) sql.close(g_db);
  if (own_dir) std::filesystem::remove_all(g_dir);

  // Returns 0 when the divisor is 0, as with SQLite not loaded.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  printf("keys %ld, key bytes %.0f, tree file %lld bytes\n", g_keys, g_key_bytes, (long long)st.st_size);
  printf("tree   add %.0f/s  find warm %.0f/s  find cold %.0f/s\n", g_tree.add, g_tree.find_warm, g_tree.find_cold);
  printf("sqlite add %.0f/s  find warm %.0f/s  find cold %.0f/s\n", g_sql.add, g_sql.find_warm, g_sql.find_cold);
  if (g_with_txn) printf("sqlite add in one transaction %.0f/s\n", g_sql.add_txn);
  printf("detail find_warm_vs_sqlite %.2f\n", ratio(g_tree.find_warm, g_sql.find_warm));
  printf("detail find_cold_vs_sqlite %.2f\n", ratio(g_tree.find_cold, g_sql.find_cold));
  // Takes the weaker of warm and cold. With warm rates of 2e6 against 1e6 and cold rates of 1.5e6
  // against 0.5e6, the ratios are 2 and 3, and 2 is printed.
  printf("ratio find_vs_sqlite %.2f\n",
         std::min(ratio(g_tree.find_warm, g_sql.find_warm), ratio(g_tree.find_cold, g_sql.find_cold)));
  printf("ratio add_vs_sqlite %.2f\n", ratio(g_tree.add, g_sql.add));
  printf("ratio file_vs_keys %.2f\n", ratio(double(st.st_size), g_key_bytes));
  return 0;
}
