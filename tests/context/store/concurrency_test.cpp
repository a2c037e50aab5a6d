// Cycles from many threads and from two processes at once: none may overlap,
// and no write may be lost to a stale image or an interleaved seal.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "context/store/context_store.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

namespace fs = std::filesystem;
using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;

// The primary key on n makes a number taken twice fail the insert instead of landing as a second
// row.
Status create_log(ContextStore& store) {
    return store.with_context_db([](Db& db) {
        return db.exec("CREATE TABLE IF NOT EXISTS log(n INTEGER PRIMARY KEY, who TEXT NOT NULL, i INTEGER NOT NULL)");
    });
}

// Appends the next number after the largest one seen: with a stale image two
// writers would take the same number, or one would seal over the other.
Status append_next(ContextStore& store, const std::string& who, int i) {
    return store.with_context_db([&](Db& db) -> Status {
        // The largest number is read and the next one written in one statement, inside one cycle.
        // On an empty table MAX gives NULL, which COALESCE turns into 0, so the first row gets 1.
        auto n = db.execute("INSERT INTO log(n, who, i) SELECT COALESCE(MAX(n), 0) + 1, ?1, ?2 FROM log", who, i);
        if (!n) return fail(n.error());
        return {};
    });
}

// Callers turn a failed read into -1, which no count can equal, so an error shows up as a
// mismatch.
Result<std::int64_t> count_of(ContextStore& store, const std::string& who) {
    return store.with_context_db_read([&](Db& db) {
        return db.query_row("SELECT COUNT(*) FROM log WHERE who = ?1",
                            [](const Statement& r) { return r.get_int64(0); }, who);
    });
}

// Takes the number of rows expected from each writer and checks the log from four sides: the
// total, the numbering, the distinctness of the writes and the count per writer. A lost row
// changes the total; a row written twice in place of another keeps the total but shrinks the
// distinct set.
void expect_complete_log(ContextStore& store, const std::map<std::string, int>& writes) {
    auto rows = store.with_context_db_read([](Db& db) -> Result<std::vector<std::pair<std::int64_t, std::string>>> {
        auto stmt = db.prepare("SELECT n, who || ':' || i FROM log ORDER BY n");
        if (!stmt) return fail(stmt.error());
        std::vector<std::pair<std::int64_t, std::string>> out;
        while (stmt->step().value_or(false)) out.emplace_back(stmt->get_int64(0).value(), stmt->get_text(1).value());
        return out;
    });
    ASSERT_TRUE(rows) << rows.error();
    std::size_t total = 0;
    for (const auto& [who, n] : writes) total += static_cast<std::size_t>(n);
    ASSERT_EQ(rows->size(), total);
    std::set<std::string> distinct;
    for (std::size_t k = 0; k < rows->size(); ++k) {
        // Position 0 must hold number 1, position 1 number 2, and so on.
        EXPECT_EQ((*rows)[k].first, static_cast<std::int64_t>(k + 1)) << "numbers run without a gap";
        distinct.insert((*rows)[k].second);
    }
    EXPECT_EQ(distinct.size(), total);
    for (const auto& [who, n] : writes) EXPECT_EQ(count_of(store, who).value_or(-1), n) << who;
}

TEST(Concurrency, EightThreadsOfMixedCyclesLoseNoWrite) {
    TempDir tmp;
    auto keys = std::make_shared<CountingKeyProvider>();
    ContextStore shared(tmp.path(), keys);
    ASSERT_TRUE(create_log(shared));

    constexpr int threads = 8;
    constexpr int cycles = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    std::map<std::string, int> writes;
    // The threads never touch this map; its counts are filled in after they have been joined.
    for (int t = 0; t < threads; ++t) writes["t" + std::to_string(t)] = 0;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Half the threads share one store object, the others have their own.
            std::unique_ptr<ContextStore> own;
            if (t % 2) own = std::make_unique<ContextStore>(tmp.path(), keys);
            ContextStore& store = own ? *own : shared;
            const std::string who = "t" + std::to_string(t);
            int written = 0;
            // Of 200 turns, the 100 even ones write, the 20 ending in 1 call ensure_context_db,
            // and the other 80 read back.
            for (int i = 0; i < cycles; ++i) {
                if (i % 2 == 0) {
                    if (append_next(store, who, i)) {
                        ++written;
                    } else {
                        ++failures;
                    }
                } else if (i % 10 == 1) {
                    if (!store.ensure_context_db()) ++failures;
                } else {
                    // Each thread sees every one of its own writes so far.
                    if (count_of(store, who).value_or(-1) != written) ++failures;
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The expected counts come from the plan, 100 for each thread and 800 in all, not from what
    // the threads say they wrote.
    for (auto& [who, n] : writes) n = cycles / 2;
    expect_complete_log(shared, writes);
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
}

// Threads of one process queue behind each other for as long as a cycle lasts;
// only another process's cycle is bounded by the lock time-out.
TEST(Concurrency, AThreadWaitsForALongCycleOfAnotherThread) {
    TempDir tmp;
    auto keys = std::make_shared<CountingKeyProvider>();
    // Each store gets its own config, but both share the directory and the keys. The callback
    // holds tmp by reference, so tmp is declared before the stores and outlives them.
    const auto config = [&] {
        ContextStoreConfig c;
        c.data_dir = [&] { return tmp.path(); };
        c.keys = keys;
        c.timings.lock_timeout = std::chrono::milliseconds(100);
        return c;
    };
    ContextStore first(config());
    ContextStore second(config());
    ASSERT_TRUE(create_log(first));

    // Set from inside the held cycle. The main thread spins on it, so its append starts only once
    // the long cycle is open.
    std::atomic<bool> inside{false};
    std::thread holder([&] {
        auto held = first.with_context_db([&](Db& db) -> Status {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));  // four lock time-outs
            // Inserted after the sleep with a fixed number 1. Had the other append slipped in
            // earlier, it would have taken 1 itself and this insert would fail; having waited, it
            // sees 1 and takes 2.
            auto n = db.execute("INSERT INTO log(n, who, i) VALUES (1, 'long', 0)");
            if (!n) return fail(n.error());
            return {};
        });
        EXPECT_TRUE(held) << held.error();
    });
    while (!inside) std::this_thread::yield();
    auto waited = append_next(second, "short", 0);
    // Joined before the assertion, because returning from the test with a joinable thread would
    // terminate the program.
    holder.join();
    ASSERT_TRUE(waited) << waited.error();
    expect_complete_log(first, {{"long", 1}, {"short", 1}});
}

TEST(Concurrency, TwoProcessesWritingAtOnceLoseNoWrite) {
    TempDir tmp;
    auto keys = std::make_shared<CountingKeyProvider>();
    ContextStore parent(tmp.path(), keys);
    ASSERT_TRUE(create_log(parent));
    ASSERT_EQ(count_of(parent, "p0").value(), 0);  // the parent keeps an image from before

    constexpr int children = 2;
    constexpr int cycles = 100;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit on every path, so it never runs the parent's remaining
        // test code or the destructor of tmp. The exit code tells which step failed: 2 the start
        // signal, 3 a read, 4 a write.
        if (pid == 0) {
            ::close(go[1]);
            char byte;
            // Blocks until the parent sends a byte, so that no child starts before both have been
            // forked.
            if (::read(go[0], &byte, 1) != 1) ::_exit(2);
            ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>());
            const std::string who = "p" + std::to_string(c);
            int written = 0;
            for (int i = 0; i < cycles; ++i) {
                // Every fourth turn reads: 25 reads and 75 writes in 100 turns.
                if (i % 4 == 3) {
                    if (count_of(store, who).value_or(-1) != written) ::_exit(3);
                } else {
                    if (!append_next(store, who, i)) ::_exit(4);
                    ++written;
                }
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    // One byte for each child, as each reads exactly one.
    const char start[children] = {1, 1};
    ASSERT_EQ(::write(go[1], start, children), children);
    ::close(go[1]);
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code means something only if the child ended by itself and not by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The parent last read an empty log, so finding all 150 rows also shows that it does not
    // answer from its old image.
    expect_complete_log(parent, {{"p0", cycles * 3 / 4}, {"p1", cycles * 3 / 4}});
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
}

}  // namespace
}  // namespace tolvaranix::store
