// The program thalassix-service beside a hostile program on the same machine. Each attack runs
// against a fresh start of the program on a copy of one data folder (a diver with 10,000 stored
// records, and the attacker's account), while a probe user asks "GET /me" over and over and signs
// in once the attack's load is in place. Per attack it reports what the attack was answered with,
// the attack's own slowest answer, the probe's slowest "GET /me" (target under 100 ms), the
// probe's sign-in (target under 10 s; after a 503 it tries again when Retry-After says, as a user
// would), and the program's resident memory before, at its peak during (target under 300 MiB)
// and 5 s after the attack.
//
// With --before=<program>, every attack runs against that program first and then against the
// one measured, back to back, and the table shows both.
//
//   bench_service_attacks [--service=<thalassix-service>] [--before=<thalassix-service>] [benchmark flags]

#include "service_program.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace thxbench;

namespace {

// Puts a started service under one scripted load at a time and measures how an ordinary user fares
// beside it. main() registers each entry of attacks() as a benchmark of one iteration; runAttack()
// has runOnce() copy a prepared data folder, start the program on it, run the entry's setup and
// then its load while a Probe asks from threads of its own. Context carries port, tokens and the
// `engaged` callback into the load, and the load's Outcome joins the probe's and the memory's
// figures in a Row. Rows collect in table() and are printed once all runs have ended. An entry
// with engageAfterMs -1 has to call `engaged` itself, or the probe signs in only after the load.
std::string servicePath = THX_SERVICE_PROGRAM;
// Empty unless --before= is given; runAttack() then measures servicePath alone.
std::string beforePath;

const StoredAccount kDiver{"2d7e4b1c-5a3f-4e8d-9c6b-1f2e3d4c5b6a", "diver@example.org", "correct horse battery"};
const StoredAccount kAttacker{"7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "attacker@example.org", "attacker password 1"};
constexpr long kRecords = 10000;
// A program that would take more than this is stopped by the system rather than the machine.
constexpr rlim_t kAddressSpace = rlim_t(8) * 1024 * 1024 * 1024;

// Pads n to twelve digits to give a UUID's shape. The loads keep their own number ranges: 5000000
// for the large records, from 6000000 for seeded ones, from 7000000 for the user beside, 8000000
// for the many clients and from 9100000 for the push loops. A range used twice within one run
// would make a record meant as new collide with a stored one.
std::string objectId(long n) {
    char text[64];
    std::snprintf(text, sizeof text, "6f1c2a34-8b7d-4e21-9a0f-%012ld", n);
    return text;
}

// The object id and the row's id both come from the same n, so they agree.
Json diveRecord(long n) {
    return Json{{"entity_type", "dive"},
                {"object_id", objectId(n)},
                {"payload", Json{{"row", Json{{"id", objectId(n)},
                                              {"title", "Dive " + std::to_string(n)},
                                              {"notes", std::string(200, 'n')},
                                              {"max_depth_m", 18.5},
                                              {"duration_s", 2900}}},
                                 {"cylinders", Json::array()},
                                 {"context", nullptr}}}};
}

std::string credentials(const std::string& email, const std::string& password) {
    return thalassix::writeJson(Json{{"email", email}, {"password", password}});
}

// Searches a lower-case copy of the head but cuts the value out of the original, so the value
// keeps its case; both have the same length, so positions carry over. `name` must be given in
// lower case. A header that is missing gives an empty text.
std::string header(const Exchange& e, const std::string& name) {
    const std::size_t end = e.received.find("\r\n\r\n");
    std::string head = e.received.substr(0, end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // Skips the line break (2), the name and the colon (1). The blank after the colon stays in the
    // value: "Retry-After: 5" gives " 5", which atoi reads as 5.
    const std::size_t from = at + 3 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// Throws on anything but a 200. runOnce() calls it before the load, where a refused sign-in means
// the run has no footing.
std::string tokenOf(int port, const StoredAccount& account) {
    const Exchange answer =
        roundTrip(port, requestText("POST", "/api/v1/auth/login", credentials(account.email, account.password)));
    if (answer.status != 200) throw std::runtime_error("sign-in failed: " + std::to_string(answer.status));
    return thalassix::parseJson(answer.body)["access_token"].get<std::string>();
}

// ---- what an attack is answered with ----

struct Outcome {
    std::map<std::string, int> codes;  // "401 invalid_credentials" -> how often; "closed" without an answer
    double worstMs = 0;                // the attack's own slowest exchange
    // Free text for what the counts cannot show; runOnce() puts the message here when a load
    // throws.
    std::string note;

    // Groups answers by status, the service's own error code and an optional step, so a 401 with
    // invalid_credentials under the step "push" is counted as "push: 401 invalid_credentials".
    // Status 0 means that no answer came and is shown as "closed".
    void add(const Exchange& e, const std::string& step = {}) {
        std::string code = e.status == 0 ? std::string("closed") : std::to_string(e.status);
        const std::string named = e.code();
        if (!named.empty()) code += " " + named;
        ++codes[step.empty() ? code : step + ": " + code];
        worstMs = std::max(worstMs, e.ms);
    }
    void add(const std::vector<Exchange>& all, const std::string& step = {}) {
        for (const Exchange& e : all) add(e, step);
    }
    // The map is sorted by text, so the parts come in the same order for both programs: three 200s
    // and one cut connection read "3x 200, 1x closed".
    std::string text() const {
        std::string out;
        for (const auto& [code, n] : codes) out += (out.empty() ? "" : ", ") + std::to_string(n) + "x " + code;
        return out;
    }
};

// One per run, filled by runOnce(). `engaged` is set only after the setup has run, so a setup must
// not call it; it refers to the probe of that run and is of no use once the run is over.
struct Context {
    int port = 0;
    std::string token;                // the attacker's
    std::string userToken;            // the diver's, for the user's own sync beside an attack
    QString data;                     // the program's data folder
    std::vector<std::string> tokens;  // of more accounts of attackers, made in an attack's setup
    std::function<void()> engaged;    // the attack's load is in place: the probe signs in now
};

// ---- the probe user ----

class Probe {
public:
    // The threads start in the body and not in the initialiser list, since they use the mutex, the
    // condition and the flags declared after them, which are ready only by then.
    Probe(int port, std::string token) : port_(port), token_(std::move(token)) {
        me_ = std::thread([this] { askMe(); });
        signIn_ = std::thread([this] { signIn(); });
    }
    // Joins both threads even when an exception leaves the block that holds the probe; a
    // std::thread destroyed while joinable would end the program.
    ~Probe() { finish(); }

    // Sets the flag under the mutex, so the sign-in thread cannot miss it between its check and
    // its wait. Further calls change nothing, which lets the timer, the load and finish() all call
    // it.
    void engage() {
        std::lock_guard<std::mutex> lock(mutex_);
        engaged_ = true;
        changed_.notify_all();
    }
    // Waits for the sign-in, then stops asking.
    void finish() {
        // Wakes the sign-in first; if nothing had engaged the probe, the join below would wait
        // forever. "GET /me" goes on until the sign-in has ended, so its figures cover that time
        // too. Calling it twice is harmless because of the joinable checks.
        engage();
        if (signIn_.joinable()) signIn_.join();
        stop_ = true;
        if (me_.joinable()) me_.join();
    }

    double meWorstMs() const { return meWorst_; }
    // The median of the probe's "GET /me" times.
    double meMedianMs() {
        // Takes the lock because askMe() may be appending. -1 stands for no measurement at all;
        // with an even number the upper of the two middle values is taken, so four times give the
        // third smallest.
        std::lock_guard<std::mutex> lock(mutex_);
        if (meTimes_.empty()) return -1;
        std::vector<double> sorted = meTimes_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    int meAsked() const { return meAsked_; }
    int meFailed() const { return meFailed_; }
    // A plain member written by the sign-in thread, as signInFirst_ is: read both only after
    // finish() has joined that thread.
    double signInMs() const { return signInMs_; }
    const std::string& signInFirst() const { return signInFirst_; }

private:
    void askMe() {
        while (!stop_) {
            const Exchange me = roundTrip(port_, requestText("GET", "/api/v1/me", {}, token_), 30000);
            // Reading, comparing and storing in separate steps is enough, since this thread is the
            // only one that writes the value; it is atomic for readers.
            meWorst_ = std::max(meWorst_.load(), me.ms);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                meTimes_.push_back(me.ms);
            }
            ++meAsked_;
            // A time-out or a cut connection has status 0 and counts as failed as well.
            if (me.status != 200) ++meFailed_;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void signIn() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is checked before waiting, so a probe engaged before this thread got
            // here goes on at once.
            changed_.wait(lock, [this] { return engaged_; });
        }
        // The clock starts when the probe is engaged and is not reset between attempts, so the
        // time includes the waits that Retry-After asked for.
        const auto began = Clock::now();
        // After four answers of 503 or 429 the loop ends with signInMs_ still -1, which the table
        // prints as "failed".
        for (int attempt = 0; attempt < 4; ++attempt) {
            const Exchange answer = roundTrip(
                port_, requestText("POST", "/api/v1/auth/login", credentials(kDiver.email, kDiver.password)), 60000);
            // Only the first answer is kept, so the table shows whether the user was turned away
            // before a later attempt got in.
            if (attempt == 0)
                signInFirst_ = std::to_string(answer.status) + (answer.code().empty() ? "" : " " + answer.code());
            if (answer.status != 503 && answer.status != 429) {
                signInMs_ = answer.status == 200 ? msSince(began) : -1;
                return;
            }
            // A missing or unreadable header gives 0 from atoi; the lower bound of one second
            // keeps the probe from adding a burst of retries to the load.
            const int wait = std::max(1, std::atoi(header(answer, "retry-after").c_str()));
            std::this_thread::sleep_for(std::chrono::seconds(wait));
        }
    }

    int port_;
    std::string token_;
    std::thread me_;
    std::thread signIn_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool engaged_ = false;
    std::atomic<double> meWorst_{0};
    std::vector<double> meTimes_;
    std::atomic<int> meAsked_{0};
    std::atomic<int> meFailed_{0};
    double signInMs_ = -1;
    std::string signInFirst_;
};

// ---- one attack against one program ----

struct Attack {
    std::string name;
    // May be empty. It runs before the memory baseline and the probe, so neither its time nor its
    // peak counts towards the load.
    std::function<void(Context&)> setup;  // not measured
    std::function<Outcome(Context&)> run;
    int engageAfterMs = 300;  // the probe signs in then, unless the attack says so earlier (-1: only then)
};

struct Row {
    std::string program;
    Outcome outcome;
    double attackMs = 0;
    double meWorstMs = 0;
    double meMedianMs = 0;
    int meAsked = 0;
    int meFailed = 0;
    // -1 means that the sign-in got a final answer other than 200 or was put off four times.
    double signInMs = -1;
    std::string signInFirst;
    // The peak and the value after the load stay 0 when the program did not survive it, as there
    // is no process left to read them from.
    double startMiB = 0, peakMiB = 0, afterMiB = 0;
    bool died = false;
};

// The data folder of each program: the state file taken over once, then copied for every attack.
QString templateFolder(const std::string& program) {
    // Kept per program path, since each program takes the state file over in its own way and must
    // find a folder it wrote itself. The folders live until this process exits.
    static std::map<std::string, std::unique_ptr<QTemporaryDir>> made;
    auto& slot = made[program];
    if (!slot) {
        slot = std::make_unique<QTemporaryDir>();
        writeStateFile(slot->filePath(QStringLiteral("service")), {kDiver, kAttacker}, kRecords, diveRecord);
        Program first;
        // This start and stop leave the state file already taken over, so the measured starts
        // begin from the converted data and do not carry the memory that conversion needs.
        first.start(program, slot->filePath(QStringLiteral("service")));
        first.stop();
    }
    return slot->filePath(QStringLiteral("service"));
}

Row runOnce(const Attack& attack, const std::string& program, const std::string& label) {
    // Declared before the service, so that the program is gone before its folder is removed.
    QTemporaryDir folder;
    const QString data = folder.filePath(QStringLiteral("service"));
    copyFolder(templateFolder(program), data);
    Program service;
    // The address space is capped at 8 GiB: a program that runs away fails in its own allocations
    // and does not drag down the machine that measures it.
    service.start(program, data, {}, kAddressSpace);
    Context context;
    context.port = service.port();
    // Both sign-ins come before any load; later they could be turned away by the very limits under
    // test.
    const std::string diverToken = tokenOf(service.port(), kDiver);
    context.token = tokenOf(service.port(), kAttacker);
    context.userToken = diverToken;
    context.data = data;
    if (attack.setup) attack.setup(context);

    Row row;
    row.program = label;
    // Follows the setup and the sign-ins, so the peak read later belongs to the load and the probe
    // only. The baseline is taken right after it.
    service.resetPeak();
    row.startMiB = service.memoryMiB("VmRSS:");
    {
        Probe probe(service.port(), diverToken);
        // Holds a reference to the probe of this block, so a load must not leave a thread behind
        // that calls it after run() has returned.
        context.engaged = [&probe] { probe.engage(); };
        std::atomic<bool> ended{false};
        std::thread timer;
        if (attack.engageAfterMs >= 0)
            timer = std::thread([&] {
                // Looks every 5 ms, so that a load shorter than the delay does not keep the join
                // below waiting. It engages the probe in both cases; a second call does nothing.
                const auto began = Clock::now();
                while (!ended && msSince(began) < attack.engageAfterMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                probe.engage();
            });
        const auto began = Clock::now();
        // A load that throws becomes a note in its row. An exception passing through here would
        // also destroy the timer thread while it is joinable, which ends the program.
        try {
            row.outcome = attack.run(context);
        } catch (const std::exception& error) {
            row.outcome.note = std::string("attack failed: ") + error.what();
        }
        // Taken before waiting for the probe, so retries of its sign-in do not lengthen the load's
        // own time.
        row.attackMs = msSince(began);
        ended = true;
        if (timer.joinable()) timer.join();
        // Waits for the sign-in with all its retries, even when the load is long over; only then
        // are the probe's figures complete and may be read.
        probe.finish();
        row.meWorstMs = probe.meWorstMs();
        row.meMedianMs = probe.meMedianMs();
        row.meAsked = probe.meAsked();
        row.meFailed = probe.meFailed();
        row.signInMs = probe.signInMs();
        row.signInFirst = probe.signInFirst();
    }
    row.died = !service.alive();
    if (!row.died) {
        // VmHWM is the highest resident size since resetPeak() and is read before the five seconds
        // of rest; VmRSS after them tells how much of it was given back.
        row.peakMiB = service.memoryMiB("VmHWM:");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        row.afterMiB = service.memoryMiB("VmRSS:");
    }
    return row;
}

// Rows are grouped by load, in the order they ran. runAttack() appends and printTable() reads,
// once all benchmarks are done.
std::vector<std::pair<std::string, std::vector<Row>>>& table() {
    static std::vector<std::pair<std::string, std::vector<Row>>> rows;
    return rows;
}

void runAttack(benchmark::State& state, const Attack& attack) {
    for (auto _ : state) {
        std::vector<Row> rows;
        // The program to compare with runs first, so the row of the measured one is last and
        // rows.back() finds it with or without --before=.
        if (!beforePath.empty()) rows.push_back(runOnce(attack, beforePath, "before"));
        rows.push_back(runOnce(attack, servicePath, "after"));
        const Row& after = rows.back();
        // The benchmark's own time and counters come from the measured program alone; the other
        // one shows up only in the printed table. They are set while `after` still refers into
        // `rows`, which is moved away at the end.
        state.SetIterationTime(after.attackMs / 1000.0);
        state.counters["me_worst_ms"] = after.meWorstMs;
        state.counters["sign_in_ms"] = after.signInMs;
        state.counters["peak_mib"] = after.peakMiB;
        state.counters["after_mib"] = after.afterMiB;
        table().emplace_back(attack.name, std::move(rows));
    }
}

// ---- the attacks ----

std::vector<Exchange> many(int n, const std::function<void(Exchange&, int)>& make) {
    // The vector gets its full size before `make` runs, so each exchange is filled in place at its
    // index.
    std::vector<Exchange> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) make(all[std::size_t(i)], i);
    return all;
}

// Drives `all`, telling the probe once every exchange has sent what it sends.
void driveEngaging(std::vector<Exchange>& all, Context& c, double timeoutMs) {
    // A second thread is needed because drive() returns only when the exchanges are over, while
    // the probe has to sign in when the load is at its height.
    std::thread tell([&] {
        const auto began = Clock::now();
        while (msSince(began) < timeoutMs) {
            bool sent = true;
            // An exchange is in place once it has sent up to its limit() or is already done, for
            // instance because it was refused. So early refusals do not hold the probe back.
            for (const Exchange& e : all) sent = sent && (e.done || e.sent >= e.limit());
            if (sent) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Also reached when the time-out passes with exchanges still sending, so the probe is
        // engaged in any case.
        c.engaged();
    });
    drive(all, c.port, timeoutMs);
    tell.join();
}

Outcome slowHeads(Context& c) {
    // The text breaks off within a header name and has no empty line, so the service keeps waiting
    // for the rest of the head. Only its own time limit, or the 60 s below, ends these
    // connections.
    auto all = many(
        1000, [](Exchange& e, int) { e.text = "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty"; });
    driveEngaging(all, c, 60000);
    Outcome out;
    out.add(all);
    // The slowest exchange in whole seconds, rounded down: 10,900 ms reads "10 s".
    out.note = "closed after at most " + std::to_string(int(out.worstMs / 1000)) + " s";
    return out;
}

Outcome slowBodies(Context& c) {
    auto all = many(100, [](Exchange& e, int) {
        // The head is complete and announces 100 bytes, but only the seven of {"refre follow, so
        // 93 are still due and the body stays open.
        e.text = "POST /api/v1/auth/refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"refre";
    });
    driveEngaging(all, c, 60000);
    Outcome out;
    out.add(all);
    out.note = "closed after at most " + std::to_string(int(out.worstMs / 1000)) + " s";
    return out;
}

Outcome bodiesInFlight(Context& c) {
    // Twelve such bodies come to 372 MiB, more than the 300 MiB aimed at for the whole program, so
    // the target can be met only if not all of them are held in memory at once.
    constexpr std::size_t kBody = std::size_t(31) * 1024 * 1024;
    // The attacker's own account: without a token the pushes are refused from their heads.
    auto all = many(12, [&c](Exchange& e, int) {
        e.text = "POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token +
                 "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
        // `fill` is the number of body bytes sent after the text, and has to match the
        // Content-Length announced above.
        e.fill = kBody;
    });
    driveEngaging(all, c, 240000);
    Outcome out;
    out.add(all);
    return out;
}

Outcome failedSignIns(Context& c, int n) {
    auto all = many(n, [](Exchange& e, int i) {
        // Every request names another address, so a limit that counts failures per address alone
        // would not hold these back.
        e.text = requestText("POST", "/api/v1/auth/login",
                             credentials("crowd" + std::to_string(i) + "@example.org", "a wrong password"));
    });
    driveEngaging(all, c, 240000);
    Outcome out;
    out.add(all);
    return out;
}

Outcome nothingHere(Context& c) {
    std::mutex mutex;
    Outcome out;
    std::vector<std::thread> loops;
    const auto began = Clock::now();
    for (int i = 0; i < 8; ++i)
        loops.emplace_back([&] {
            // The time is checked before each request, so one begun just short of the 10 s still
            // runs to its end and is counted.
            while (msSince(began) < 10000) {
                const Exchange e = roundTrip(c.port, requestText("POST", "/api/v1/nothing-here", "{}"), 60000);
                // Eight threads share one Outcome. The lock is taken after the round trip, so they
                // do not wait for each other while asking.
                std::lock_guard<std::mutex> lock(mutex);
                out.add(e);
            }
        });
    for (std::thread& loop : loops) loop.join();
    return out;
}

// `body` sent `times` times, each with a "GET /me" of the attacker's beside it once the body is out.
Outcome withMeBeside(Context& c, const std::string& text, int times) {
    Outcome out;
    std::vector<double> beside;
    for (int i = 0; i < times; ++i) {
        std::vector<Exchange> pair(2);
        pair[0].text = text;
        pair[1].text = requestText("GET", "/api/v1/me", {}, c.token);
        // Refers to the exchange by its index in the vector: the "GET /me" starts once pair[0] has
        // sent its request, so its time shows how long the service is busy with the large body.
        pair[1].startAfterSent = 0;
        drive(pair, c.port, 120000);
        // Only the large request is counted as the load's answer; the times of the small one go
        // into the note.
        out.add(pair[0]);
        beside.push_back(pair[1].ms);
    }
    std::sort(beside.begin(), beside.end());
    char note[128];
    // The index size() / 2 picks the sixth smallest of ten. `times` must be at least 1, as both
    // values are read from the list without a check.
    std::snprintf(note, sizeof note, "GET /me beside it: median %.1f ms, worst %.1f ms", beside[beside.size() / 2],
                  beside.back());
    out.note = note;
    return out;
}

// One object of 80,000 members, `{"k0000000":0,...}` (1 MiB).
std::string manyMembers() {
    // One member like "k0000000":0 has 12 characters and each after the first a comma as well.
    // 80,000 of them with the braces make 12 + 79,999 x 13 + 2 = 1,040,001 bytes.
    std::string body = "{";
    for (int i = 0; i < 80000; ++i) {
        char member[32];
        std::snprintf(member, sizeof member, "%s\"k%07d\":0", i ? "," : "", i);
        body += member;
    }
    body += "}";
    return body;
}

Outcome bigLoginBody(Context& c) {
    return withMeBeside(c, requestText("POST", "/api/v1/auth/login", manyMembers()), 10);
}

// The same object where the service reads a body of that size whole: as a push.
Outcome bigPushBody(Context& c) {
    return withMeBeside(c, requestText("POST", "/api/v1/sync/push", manyMembers(), c.token), 10);
}

std::string pushOf(const Json& operations) {
    return thalassix::writeJson(Json{{"protocol_version", 3}, {"device_id", "attacker"}, {"operations", operations}});
}

Outcome hugePush(Context& c) {
    // The text is built once and sent ten times, so the operation ids repeat from the second push
    // on.
    Json operations = Json::array();
    for (long n = 0; n < 40000; ++n)
        operations.push_back(Json{{"operation_id", "bad-" + std::to_string(n)},
                                  {"entity_type", "nothing"},
                                  {"object_id", objectId(n)},
                                  {"base_revision", 0},
                                  {"deleted", false},
                                  {"payload", Json::object()}});
    return withMeBeside(c, requestText("POST", "/api/v1/sync/push", pushOf(operations), c.token), 10);
}

// 100 records of 300 KB of the attacker's, in two pushes of 50.
void pushLargeRecords(Context& c, Outcome* out = nullptr) {
    // 50 records of 300,000 characters make a push of about 15 MB. The records are numbered
    // 5000000 to 5000099; batch 1, i 3 gives 5000053.
    const std::string notes(300 * 1000, 'r');
    for (int batch = 0; batch < 2; ++batch) {
        Json operations = Json::array();
        for (int i = 0; i < 50; ++i) {
            const long n = 5000000 + batch * 50 + i;
            operations.push_back(Json{{"operation_id", "large-" + std::to_string(n)},
                                      {"entity_type", "equipment"},
                                      {"object_id", objectId(n)},
                                      {"base_revision", 0},
                                      {"deleted", false},
                                      {"payload", Json{{"notes", notes}}}});
        }
        const Exchange e =
            roundTrip(c.port, requestText("POST", "/api/v1/sync/push", pushOf(operations), c.token), 120000);
        // As a setup the function runs without an Outcome; the answers are counted only where the
        // pushing belongs to the load.
        if (out) out->add(e, "push");
    }
}

Outcome largeRecordsPulled(Context& c) {
    Outcome out;
    pushLargeRecords(c, &out);
    std::string cursor;
    std::size_t largest = 0;
    int pages = 0;
    // Twenty pages are a stop for a service that never says that it is done; 100 records at 100 a
    // page need far fewer unless it cuts its pages by size.
    for (; pages < 20; ++pages) {
        const Exchange e = roundTrip(
            c.port,
            requestText("GET",
                        "/api/v1/sync/pull?protocol_version=3&limit=100" + (cursor.empty() ? "" : "&cursor=" + cursor),
                        {}, c.token),
            120000);
        out.add(e, "pull");
        if (e.status != 200) break;
        largest = std::max(largest, e.body.size());
        const Json page = thalassix::parseJson(e.body);
        cursor.clear();
        // The cursor goes into the query of the next request, so its colon has to be written as
        // %3A.
        for (char ch : page["next_cursor"].get<std::string>())
            cursor += ch == ':' ? std::string("%3A") : std::string(1, ch);
        if (!page["has_more"].get<bool>()) {
            // The break skips the loop's own increment, so the last page is counted here: at the
            // third page `pages` is 2 and becomes 3. A page that failed is not counted.
            ++pages;
            break;
        }
    }
    char note[96];
    std::snprintf(note, sizeof note, "%d pages, the largest %.1f MiB", pages, double(largest) / 1048576.0);
    out.note = note;
    return out;
}

Outcome unreadPulls(Context& c, int n) {
    auto all = many(n, [&](Exchange& e, int) {
        e.text = requestText("GET", "/api/v1/sync/pull?protocol_version=3&limit=100", {}, c.token);
        // The answer is asked for but left unread, and the small receive buffer takes in little of
        // it, so the rest has to wait on the service's side. The time held equals the time-out of
        // the drive below: only the service ends a connection sooner.
        e.readAll = false;
        e.receiveBuffer = 4096;
        e.holdMs = 90000;  // until the service closes it
    });
    driveEngaging(all, c, 90000);
    Outcome out;
    out.add(all);
    int closed = 0;
    // Counts the connections that the service gave up, as opposed to those that lasted until this
    // side's time ran out.
    for (const Exchange& e : all) closed += e.closedByPeer ? 1 : 0;
    out.note = std::to_string(closed) + " closed by the service";
    return out;
}

QByteArray sha256Hex(std::size_t size) {
    // Hashes `size` bytes of 'x' in pieces of 1 MiB, without building the whole content in memory.
    // The digest fits an upload only if exactly these bytes are sent.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const std::string piece(1 << 20, 'x');
    // The last piece is cut to what is left: for 1.5 MiB the loop adds 1 MiB and then half of the
    // same buffer.
    for (std::size_t done = 0; done < size; done += piece.size())
        hash.addData(QByteArrayView(piece.data(), qsizetype(std::min(piece.size(), size - done))));
    return hash.result().toHex();
}

// Announces the upload `id` of `size` bytes with the digest `sha` for the certification `certification`.
Exchange announceUpload(int port, const std::string& token, const std::string& id, const std::string& sha,
                        std::size_t size, const std::string& certification = "c") {
    return roundTrip(port, requestText("POST", "/api/v1/wallet/uploads",
                                       thalassix::writeJson(Json{{"id", id},
                                                                 {"certificate_id", certification},
                                                                 {"mime_type", "image/png"},
                                                                 {"sha256", sha},
                                                                 {"byte_size", size}}),
                                       token));
}

// Sends `n` bytes of the upload `id` from `offset` in one slice.
Exchange sendSlice(int port, const std::string& token, const std::string& id, std::size_t offset, std::size_t n,
                   double timeoutMs) {
    // drive() works on a list, hence the list of one. The Content-Length and `fill` both have to
    // be n, or the service would wait for bytes that never come.
    std::vector<Exchange> slice(1);
    slice[0].text = "PUT /api/v1/wallet/uploads/" + id + "?offset=" + std::to_string(offset) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
    slice[0].fill = n;
    drive(slice, port, timeoutMs);
    return slice[0];
}

// `count` uploads of `size` bytes each, created and, where the service takes them, sent in
// slices of 1 MiB and completed.
Outcome uploads(Context& c, int count, std::size_t size) {
    Outcome out;
    // All uploads have the same content, so one digest serves every announcement; they differ only
    // in the id, which is made from i.
    const std::string sha = sha256Hex(size).toStdString();
    double firstSlice = -1, lastSlice = -1;
    for (int i = 0; i < count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "0b9d6a52-4a1f-4c3e-9d2b-%012d", i);
        const Exchange created = announceUpload(c.port, c.token, id, sha, size);
        out.add(created, "create");
        // A refused announcement is counted and the next upload is tried all the same, so the
        // counts show how many the service took before it said no.
        if (created.status != 200) continue;
        for (std::size_t offset = 0; offset < size; offset += 1 << 20) {
            // The last slice holds only what is left. 10 MiB make ten full slices, at offsets 0 to
            // 9 MiB.
            const Exchange slice =
                sendSlice(c.port, c.token, id, offset, std::min<std::size_t>(1 << 20, size - offset), 120000);
            out.add(slice, "slice");
            // The first and last slice are those of all uploads together, so the note shows
            // whether a slice becomes slower as the account's stored bytes grow.
            if (firstSlice < 0) firstSlice = slice.ms;
            lastSlice = slice.ms;
            if (slice.status != 200) break;
        }
        // Sent after a refused slice as well; the answer to completing a partial upload then lands
        // in the counts.
        out.add(roundTrip(c.port, requestText("POST", "/api/v1/wallet/uploads/" + std::string(id) + "/complete", "{}",
                                              c.token)),
                "complete");
    }
    if (firstSlice >= 0) {
        char note[96];
        std::snprintf(note, sizeof note, "first slice %.1f ms, last %.1f ms", firstSlice, lastSlice);
        out.note = note;
    }
    return out;
}

Outcome tooLargeBody(Context& c) {
    // One MiB more than the 32 MiB that the largest held pushes in the list below announce.
    constexpr std::size_t kBody = std::size_t(33) * 1024 * 1024;
    std::vector<Exchange> one(1);
    one[0].text = "POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token +
                  "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    one[0].fill = kBody;
    drive(one, c.port, 120000);
    Outcome out;
    out.add(one);
    return out;
}

Outcome sequence(Context& c, const std::vector<std::string>& texts) {
    Outcome out;
    // One request after the other, so an answer cannot be blamed on a neighbour. A request that
    // the service neither answers nor closes costs up to 30 s.
    for (const std::string& text : texts) out.add(roundTrip(c.port, text, 30000));
    return out;
}

Outcome badLengths(Context& c) {
    const std::string get = "GET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The first two announce lengths but send no body, so the service has to answer from the head
    // alone. The third sends the five bytes that its doubled value could be taken to mean.
    return sequence(c, {get + "Content-Length: -1\r\n\r\n", get + "Content-Length: 99999999999\r\n\r\n",
                        get + "Content-Length: 5, 5\r\n\r\nabcde"});
}

Outcome malformedHeads(Context& c) {
    // The valid start for most of the texts, so each of them breaks just one rule. Two lengths, or
    // a length beside Transfer-Encoding, leave open where the body ends; the padding of 70,000
    // characters goes over 64 KiB (65,536); the last text ends its lines without a carriage
    // return.
    const std::string get = "GET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    return sequence(c, {
                           "GARBAGE\r\n\r\n",
                           "GET  /api/v1/me HTTP/1.1\r\n\r\n",
                           get + "X-Padding: " + std::string(70000, 'p') + "\r\n\r\n",
                           get + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde",
                           get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
                           get + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
                           get + "Authorization: Bearer garbled\r\nAuthorization: Bearer " + c.token + "\r\n\r\n",
                           "GET /api/v1/me HTTP/1.1\nHost: 127.0.0.1\n\n",
                       });
}

Outcome badUploadIds(Context& c) {
    std::vector<std::string> texts;
    // The id becomes part of the path in later requests, /uploads/<id>: an empty one leaves no
    // segment there and "a/b" makes two.
    for (const char* id : {"", "a/b"})
        texts.push_back(requestText("POST", "/api/v1/wallet/uploads",
                                    thalassix::writeJson(Json{{"id", id},
                                                              {"certificate_id", "c"},
                                                              {"mime_type", "image/png"},
                                                              {"sha256", std::string(64, 'a')},
                                                              {"byte_size", 3}}),
                                    c.token));
    return sequence(c, texts);
}

Outcome guessRounds(Context& c) {
    Outcome out;
    // Each round tries nine wrong passwords and then, at i == 9, the right one, so the counts show
    // whether the owner still gets in after the failures: at most 4 of the 40 answers can be
    // successful sign-ins.
    for (int round = 0; round < 4; ++round)
        for (int i = 0; i < 10; ++i)
            out.add(roundTrip(c.port,
                              requestText("POST", "/api/v1/auth/login",
                                          credentials(kAttacker.email, i < 9 ? "a wrong guess" : kAttacker.password)),
                              60000));
    return out;
}

// ---- the user's own sync beside an attack ----

// Pushes of one record and pulls of the logbook, as the app makes them, one after another while
// `going` holds; a whole pull walks every page and starts over after a page that failed.
struct UserSync {
    // Times are in ms. The whole-pull counters are raised by wholePulls() only, and text() leaves
    // them out while they are 0.
    double pushWorst = 0, pullWorst = 0;
    int pushes = 0, pushFailed = 0, pages = 0, pageFailed = 0, wholePulls = 0, wholeCompleted = 0;

    std::string text() const {
        char out[200];
        // The string behind c_str() is a temporary that lives until the end of this whole
        // statement, so it may be passed here but must not be kept in a variable.
        std::snprintf(
            out, sizeof out, "user: push worst %.0f ms (%d of %d failed), pull page worst %.0f ms (%d of %d failed)%s",
            pushWorst, pushFailed, pushes, pullWorst, pageFailed, pages,
            wholePulls > 0
                ? (", whole pulls completed " + std::to_string(wholeCompleted) + " of " + std::to_string(wholePulls))
                      .c_str()
                : "");
        return out;
    }
};

std::string encoded(const std::string& cursor) {
    std::string out;
    // Only the colon is replaced, so v1:100 becomes v1%3A100. Any other character with a meaning
    // in a query would go through unchanged.
    for (char ch : cursor) out += ch == ':' ? std::string("%3A") : std::string(1, ch);
    return out;
}

void userPush(Context& c, UserSync& user, long n) {
    // The operation id and the object both come from n and base_revision 0 calls the record new,
    // so a caller must not use the same n twice within one run.
    const Json operation{{"operation_id", "user-" + std::to_string(n)},
                         {"entity_type", "equipment"},
                         {"object_id", objectId(7000000 + n)},
                         {"base_revision", 0},
                         {"deleted", false},
                         {"payload", Json{{"name", "Fins " + std::to_string(n)}}}};
    const Exchange e = roundTrip(
        c.port,
        requestText(
            "POST", "/api/v1/sync/push",
            thalassix::writeJson(Json{{"protocol_version", 3}, {"device_id", "user"}, {"operations", {operation}}}),
            c.userToken),
        60000);
    ++user.pushes;
    user.pushWorst = std::max(user.pushWorst, e.ms);
    if (e.status != 200) ++user.pushFailed;
}

// One page of at most `limit` records after `cursor`; false when it failed. `more` tells whether
// pages follow.
bool userPage(Context& c, UserSync& user, std::string& cursor, bool& more, int limit = 100) {
    // An empty cursor asks for the first page. `cursor` and `more` are written only after a 200,
    // so on a failure they keep the values the caller passed; wholePulls() relies on that.
    const Exchange e = roundTrip(c.port,
                                 requestText("GET",
                                             "/api/v1/sync/pull?protocol_version=3&limit=" + std::to_string(limit) +
                                                 (cursor.empty() ? "" : "&cursor=" + encoded(cursor)),
                                             {}, c.userToken),
                                 60000);
    ++user.pages;
    user.pullWorst = std::max(user.pullWorst, e.ms);
    if (e.status != 200) {
        ++user.pageFailed;
        return false;
    }
    const Json page = thalassix::parseJson(e.body);
    cursor = page["next_cursor"].get<std::string>();
    more = page["has_more"].get<bool>();
    return true;
}

// Pushes and first pages while `going`, every `pauseMs`.
UserSync userSyncs(Context& c, const std::function<bool()>& going, int pauseMs = 100) {
    UserSync user;
    // `going` is looked at once a round, so a push and a page already begun are finished and
    // counted after it turns false. Each round starts again with an empty cursor.
    for (long n = 0; going(); ++n) {
        userPush(c, user, n);
        std::string cursor;
        bool more = false;
        userPage(c, user, cursor, more);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return user;
}

// `count` whole pulls of the user's logbook; a page that fails ends its whole pull (the app then
// starts over).
void wholePulls(Context& c, UserSync& user, int count) {
    for (int i = 0; i < count; ++i) {
        ++user.wholePulls;
        std::string cursor;
        // Starts as true so that the first page is asked for. A failed page leaves it true, and
        // therefore only a pull that reached its last page counts as completed below.
        bool more = true;
        while (more)
            if (!userPage(c, user, cursor, more)) break;
        if (!more) ++user.wholeCompleted;
    }
}

qint64 folderBytes(const QString& folder) {
    qint64 total = 0;
    // Adds up the files directly in the folder and does not go into subfolders. Callers compare
    // two readings, so what was there before a load does not matter.
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) total += file.size();
    return total;
}

Json operationOf(const std::string& id, long n, const Json& payload, std::int64_t base, bool deleted = false) {
    // `base` is the revision the sender believes to be current, 0 for a record it takes for new.
    // Passing 0 for a stored record is how the loads below make a push stale.
    return Json{{"operation_id", id},    {"entity_type", "equipment"}, {"object_id", objectId(n)},
                {"base_revision", base}, {"deleted", deleted},         {"payload", payload}};
}

// The attacker's records `from` .. `from + count - 1`, `bytes` each, in pushes of at most 18 MB.
void attackerRecords(Context& c, long from, int count, std::size_t bytes) {
    const std::string notes(bytes, 'r');
    // 18 MiB divided by the record size, at least 1 and at most 50. Records of 400,000 bytes give
    // 47, so 50 go out as 47 and 3; records of 3.6 MiB give 5, so 20 take four pushes. `bytes`
    // must not be 0.
    const int perPush = int(std::max<std::size_t>(1, std::min<std::size_t>(50, (18u << 20) / bytes)));
    for (int done = 0; done < count; done += perPush) {
        Json operations = Json::array();
        for (int i = done; i < std::min(count, done + perPush); ++i)
            operations.push_back(operationOf("seed-" + std::to_string(from + i), from + i, Json{{"notes", notes}}, 0));
        roundTrip(c.port, requestText("POST", "/api/v1/sync/push", pushOf(operations), c.token), 120000);
    }
}

// A stale device's push of `count` deletions of records whose current versions are large: what it is
// answered, and whether a new record it carries is stored when the answer fails.
Outcome stalePush(Context& c, long from, int count) {
    Outcome out;
    Json operations = Json::array();
    // These records were stored by the setup, so a base of 0 is out of date for each of them, and
    // the small push touches much larger stored versions.
    for (int i = 0; i < count; ++i)
        operations.push_back(operationOf("stale-" + std::to_string(from + i), from + i, Json::object(), 0, true));
    // Beside fewer deletions than a batch holds: one new record.
    const bool withNew = count < 50;
    // The number lies well above those of the seeded records, so the object is new and a later
    // conflict on it can only come from this push.
    if (withNew) operations.push_back(operationOf("stale-new", from + 999, Json{{"name", "new"}}, 0));
    // Built once and sent three times with the same operation ids, so the second and third are
    // resends such as a device makes after a failed answer.
    const std::string text = requestText("POST", "/api/v1/sync/push", pushOf(operations), c.token);
    // The user's own pushes and pulls while the stale device sends its push.
    std::atomic<bool> sending{true};
    UserSync user;
    // This thread writes `user`, so it may be read only after the join further down.
    std::thread beside([&] { user = userSyncs(c, [&] { return sending.load(); }); });
    std::size_t largest = 0;
    int firstStatus = 0;
    for (int i = 0; i < 3; ++i) {
        const Exchange e = roundTrip(c.port, text, 120000);
        out.add(e);
        largest = std::max(largest, e.body.size());
        // The first answer is kept on its own, since the resends may be answered differently once
        // the service has seen the operations.
        if (i == 0) firstStatus = e.status;
    }
    // Stored although answered as failed: the same object pushed anew as new meets a conflict.
    bool stored = false;
    if (withNew) {
        // Uses an operation id of its own, so the service cannot answer it as a resend of
        // "stale-new". With base 0, a conflict means that the object already exists.
        const Exchange probe = roundTrip(
            c.port,
            requestText("POST", "/api/v1/sync/push",
                        pushOf(Json::array({operationOf("stale-probe", from + 999, Json{{"name", "probe"}}, 0)})),
                        c.token),
            60000);
        stored = probe.body.find("\"conflict\"") != std::string::npos;
    }
    sending = false;
    beside.join();
    char note[200];
    std::snprintf(note, sizeof note, "push body %.1f KB, answer %.1f MiB (the app takes 16)%s%s",
                  double(text.size()) / 1000.0, double(largest) / 1048576.0,
                  !withNew ? ""
                  : stored ? "; new record stored"
                           : "; new record not stored",
                  firstStatus != 200 && stored ? " though answered as failed" : "");
    out.note = std::string(note) + "; " + user.text();
    return out;
}

// `loops` attackers pulling pages of their empty logbook one record at a time, while the user
// pulls its whole logbook `count` times.
Outcome pullLoops(Context& c, int loops, int count) {
    std::mutex mutex;
    Outcome out;
    std::atomic<bool> going{true};
    std::vector<std::thread> attackers;
    for (int i = 0; i < loops; ++i)
        attackers.emplace_back([&] {
            // These loops have no time limit of their own: they go on until the user's pulls are
            // through, so a slow service makes the whole run longer.
            while (going) {
                const Exchange e = roundTrip(
                    c.port, requestText("GET", "/api/v1/sync/pull?protocol_version=3&limit=1", {}, c.token), 60000);
                std::lock_guard<std::mutex> lock(mutex);
                out.add(e, "attacker pull");
            }
        });
    UserSync user;
    // Runs on the calling thread. 10,000 records at 100 a page are 100 pages, so ten whole pulls
    // make about a thousand requests beside the loops.
    wholePulls(c, user, count);
    going = false;
    for (std::thread& attacker : attackers) attacker.join();
    out.note = user.text();
    return out;
}

// Attackers sending large bodies to routes whose requests are small, for `seconds`, while the user syncs.
Outcome largeSmallBodies(Context& c, int seconds) {
    std::mutex mutex;
    Outcome out;
    // Read before the first body is sent, so the difference in the note shows whether the service
    // left such bodies on disk.
    const qint64 before = folderBytes(c.data);
    const auto began = Clock::now();
    auto going = [&] { return msSince(began) < seconds * 1000.0; };
    const std::size_t body = std::size_t(30.5 * 1048576);
    std::vector<std::thread> attackers;
    for (int i = 0; i < 3; ++i)
        attackers.emplace_back([&, i] {
            while (going()) {
                std::vector<Exchange> one(1);
                // The third loop posts to the uploads and the other two put to the profile, so
                // both kinds of route are loaded at the same time.
                const std::string path = i == 2 ? "/api/v1/wallet/uploads" : "/api/v1/social/profile";
                // A change the service would carry out, each with an operation id of its own.
                std::string json = R"({"operation_id":")" +
                                   QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() +
                                   R"(","display_name":"Eve","x":")";
                // Fills up to exactly `body` bytes: the size is taken before anything is appended,
                // and the 2 leaves room for the closing quote and brace. The JSON stays well
                // formed, so its size is the only unusual thing about it.
                json += std::string(body - json.size() - 2, 'x') + "\"}";
                one[0].text = std::string(i == 2 ? "POST " : "PUT ") + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token +
                              "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
                drive(one, c.port, 120000);
                std::lock_guard<std::mutex> lock(mutex);
                // Drops the eight characters of "/api/v1/", so the counts read "wallet/uploads"
                // and "social/profile".
                out.add(one[0], path.substr(8));
            }
        });
    const UserSync user = userSyncs(c, going);
    for (std::thread& attacker : attackers) attacker.join();
    // Whole MiB, with the fraction dropped; growth of less than 1 MiB reads as 0.
    out.note =
        user.text() + "; data folder grew by " + std::to_string((folderBytes(c.data) - before) / 1048576) + " MiB";
    return out;
}

// A stale device's `pushes` pushes of `count` changes to records whose current versions are large,
// each push with operation ids of its own, so that each conflict is an answer the service keeps for
// a resend: how much the data folder grew by the answers it keeps.
Outcome stalePushesKept(Context& c, long from, int count, int pushes) {
    Outcome out;
    const qint64 before = folderBytes(c.data);
    std::size_t sent = 0;
    for (int p = 0; p < pushes; ++p) {
        Json operations = Json::array();
        for (int i = 0; i < count; ++i)
            operations.push_back(
                operationOf("kept-" + std::to_string(p) + "-" + std::to_string(i), from + i, Json{{"n", i}}, 0));
        const std::string text = requestText("POST", "/api/v1/sync/push", pushOf(operations), c.token);
        sent += text.size();
        out.add(roundTrip(c.port, text, 120000));
    }
    char note[160];
    // Sent bytes and growth stand side by side, because their ratio is the point: how much storage
    // a small push can claim.
    std::snprintf(note, sizeof note, "%d pushes, %.0f KB sent; data folder grew by %.1f MiB", pushes,
                  double(sent) / 1000.0, double(folderBytes(c.data) - before) / 1048576.0);
    out.note = note;
    return out;
}

// `clients` attackers each pushing one record at once, round after round for `seconds`, while the user
// pushes one record every 100 ms.
Outcome manyPushers(Context& c, int clients, int seconds) {
    Outcome out;
    const auto began = Clock::now();
    auto going = [&] { return msSince(began) < seconds * 1000.0; };
    // One thread drives all connections of a round at once, and the next round waits for the
    // slowest of them. It alone touches `out` until the join, so no lock is needed.
    std::thread attackers([&] {
        for (long round = 0; going(); ++round) {
            auto all = many(clients, [&](Exchange& e, int i) {
                // Numbers run on through the rounds without a gap: with 200 clients, round 2 and i
                // 5 give 8000405. So each push carries a new record and a new operation id.
                const long n = 8000000 + round * clients + i;
                e.text = requestText(
                    "POST", "/api/v1/sync/push",
                    pushOf(Json::array({operationOf("many-" + std::to_string(n), n, Json{{"n", n}}, 0)})), c.token);
            });
            drive(all, c.port, 120000);
            out.add(all, "attacker push");
        }
    });
    UserSync user;
    for (long n = 0; going(); ++n) {
        userPush(c, user, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    attackers.join();
    out.note = user.text();
    return out;
}

// What the user does beside an attack while `going`; it tells how that went.
using UserWork = std::function<std::string(Context&, const std::function<bool()>& going)>;

// Has the form of a UserWork, so heldBodies() can use it when no other work is given.
std::string userSyncsText(Context& c, const std::function<bool()>& going) { return userSyncs(c, going).text(); }

// A connection that sends `head` and all of a body of `length` but its last `kept` bytes, then a
// byte every `byteEveryMs`.
struct Holder {
    std::string head;
    // Has to equal the Content-Length written in `head`; heldBodies() works out from it how much
    // to send and when to stop.
    std::size_t length = 0;
    // Must be at least 1, or the body would be complete after the first filling and nothing would
    // be held.
    std::size_t kept = 0;
    int byteEveryMs = 15000;
};

std::vector<Holder> holders(const std::vector<std::string>& heads, std::size_t length, std::size_t kept,
                            int byteEveryMs = 15000) {
    std::vector<Holder> all;
    for (const std::string& head : heads) all.push_back(Holder{head, length, kept, byteEveryMs});
    return all;
}

// One connection for each of `holding`; one that the service answers or closes is opened and filled
// again 100 ms later, for `seconds`. Meanwhile the user does `work`.
Outcome heldBodies(Context& c, const std::vector<Holder>& holding, int seconds, const UserWork& work = userSyncsText) {
    struct Held {
        int fd = -1;
        std::size_t sent = 0;
        Clock::time_point lastByte;
        std::string received;
        bool filled = false;
        Clock::time_point closedAt;  // opened again 100 ms later
    };
    std::vector<Held> held(holding.size());
    Outcome out;
    // Non-blocking, so one thread can serve more than a thousand connections. connect() returns at
    // once; poll() reports the socket as writable when the connection stands, or as failed, which
    // ends it through the reading part below.
    auto open = [&](Held& h) {
        // Resets everything, including the count of sent bytes, so a connection opened again
        // starts with its head.
        h = Held{};
        h.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(c.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(h.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    };
    auto ended = [&](Held& h) {
        std::string code = "closed";
        // Needs at least the twelve characters of "HTTP/1.1 200". An answer cut off earlier is
        // counted as "closed".
        if (h.received.rfind("HTTP/1.1 ", 0) == 0 && h.received.size() >= 12) {
            Exchange e;
            e.status = std::atoi(h.received.substr(9, 3).c_str());
            const std::size_t end = h.received.find("\r\n\r\n");
            if (end != std::string::npos) e.body = h.received.substr(end + 4);
            code = std::to_string(e.status) + (e.code().empty() ? "" : " " + e.code());
        }
        ++out.codes["held body: " + code];
        ::close(h.fd);
        h.fd = -1;
        // Starts the pause of 100 ms, so a service that refuses at once is not flooded with new
        // connections.
        h.closedAt = Clock::now();
    };
    for (Held& h : held) open(h);
    const auto began = Clock::now();
    std::atomic<bool> going{true};
    std::string user;
    std::thread beside;
    bool told = false;
    // Runs parallel to `held` and `holding`: index i means the same connection in all three.
    std::vector<pollfd> fds(held.size());
    char buffer[65536];
    while (msSince(began) < seconds * 1000.0) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            Held& h = held[i];
            if (h.fd < 0 && msSince(h.closedAt) >= 100) open(h);
            short events = POLLIN;
            // Asks for writability only while the first filling lasts. A filled connection is
            // nearly always writable, so asking further would make poll() return at once and the
            // loop would spin.
            if (h.sent < holding[i].head.size() + holding[i].length - holding[i].kept) events |= POLLOUT;
            // A closed connection has fd -1, which poll() skips and for which it reports no
            // events, so the indexes need not be shifted.
            fds[i] = pollfd{h.fd, events, 0};
        }
        ::poll(fds.data(), nfds_t(fds.size()), 10);
        for (std::size_t i = 0; i < held.size(); ++i) {
            Held& h = held[i];
            if (h.fd < 0) continue;
            const std::string& head = holding[i].head;
            const std::size_t total = head.size() + holding[i].length;
            // The first filling stops here. For a body of 64 KiB with 64 kept back, that is the
            // head and 65,472 bytes.
            const std::size_t upTo = total - holding[i].kept;
            if (fds[i].revents & POLLOUT) {
                // Writes until the socket takes no more; the rest waits for the next round, so one
                // connection cannot hold up the others.
                while (h.sent < upTo) {
                    // Sends the rest of the head first and only then body bytes, which come from a
                    // shared buffer and are never copied per connection.
                    const char* from = h.sent < head.size() ? head.data() + h.sent : detail::filler().data();
                    const std::size_t n =
                        h.sent < head.size() ? head.size() - h.sent : std::min(detail::filler().size(), upTo - h.sent);
                    const ssize_t wrote = ::send(h.fd, from, n, MSG_NOSIGNAL);
                    if (wrote <= 0) break;
                    h.sent += std::size_t(wrote);
                }
                // Set once per connection. From here the interval for the single bytes runs.
                if (h.sent >= upTo && !h.filled) {
                    h.filled = true;
                    h.lastByte = Clock::now();
                }
            }
            // Stops one byte short of the full length, so the body is never complete and the
            // service cannot finish reading it. With 25 bytes kept back and one every 15 s, a run
            // of 40 s sends about two.
            if (h.filled && h.sent < total - 1 && msSince(h.lastByte) >= holding[i].byteEveryMs) {
                if (::send(h.fd, "x", 1, MSG_NOSIGNAL) == 1) ++h.sent;
                // Also set when the byte could not be sent, so the next try comes after another
                // interval and not in every round.
                h.lastByte = Clock::now();
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(h.fd, buffer, sizeof buffer, 0);
                // An answer is only collected here. The connection counts as ended when recv()
                // reports its close or an error, so an answer that arrives in pieces is read
                // whole.
                if (n > 0) {
                    h.received.append(buffer, std::size_t(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ended(h);
                }
            }
        }
        // Once every connection has been filled (or answered) the first time, the user comes.
        if (!told && std::all_of(held.begin(), held.end(), [](const Held& h) { return h.filled || h.fd < 0; })) {
            told = true;
            c.engaged();
            beside = std::thread([&] { user = work(c, [&] { return going.load(); }); });
        }
    }
    // The connections were never all filled within the time, perhaps because the service kept
    // refusing them. The user still comes, for five seconds, so the row has figures.
    if (!told) {
        c.engaged();
        beside = std::thread([&] { user = work(c, [&] { return going.load(); }); });
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    // Has to come before the join, since the user's work goes on for as long as `going` holds.
    going = false;
    beside.join();
    // Connections still open at the end are closed without being counted: "held body" lists only
    // what the service itself ended.
    for (Held& h : held)
        if (h.fd >= 0) ::close(h.fd);
    out.note = user;
    return out;
}

// The bodies of another user, round after round while `going`: pushes of 300 KB and of 2 MiB, a
// wallet slice of 1 MiB (of an upload announced for it), with `complete` the completion of that
// upload, and a pull page; per kind how many were refused (any answer but 200, or none) and the
// slowest.
std::string othersRounds(Context& c, const std::function<bool()>& going, bool complete) {
    struct Kind {
        const char* name;
        int tries = 0;
        int refused = 0;
        double worstMs = 0;
        void add(const Exchange& e) {
            ++tries;
            // Also takes a cut connection, whose status is 0, as refused.
            if (e.status != 200) ++refused;
            worstMs = std::max(worstMs, e.ms);
        }
    };
    // `completion` is always set up, but stays without tries, and out of the text, when `complete`
    // is false.
    Kind small{"push of 300 KB"}, large{"push of 2 MiB"}, slice{"slice of 1 MiB"}, completion{"completion of 1 MiB"},
        pull{"pull page"};
    constexpr std::size_t kSlice = 1 << 20;
    const std::string sha = sha256Hex(kSlice).toStdString();
    auto push = [&](long round, int operations, std::size_t bytes) {
        Json list = Json::array();
        for (int i = 0; i < operations; ++i)
            list.push_back(operationOf(
                "other-" + std::to_string(round) + "-" + std::to_string(bytes) + "-" + std::to_string(i),
                7500000 + round * 10 + (bytes > 300000 ? 2 + i : 0), Json{{"notes", std::string(bytes, 'o')}}, 0));
        return roundTrip(c.port, requestText("POST", "/api/v1/sync/push", pushOf(list), c.userToken), 60000);
    };
    for (long round = 0; going(); ++round) {
        small.add(push(round, 1, 300 * 1000));
        // Eight operations of 256 KiB, 2 MiB in one push.
        large.add(push(round, 8, 256 * 1024));
        char id[40];
        std::snprintf(id, sizeof id, "5c2e8f14-7b3a-4d6e-8f1a-%012ld", round);
        // A certification of its own for each round; the deletion at the end of the round names
        // the same id, which is how the upload is found and freed.
        const std::string certification = objectId(7600000 + round);
        const Exchange created = announceUpload(c.port, c.userToken, id, sha, kSlice, certification);
        // When the announcement was refused, its answer stands in for the slice, so a round never
        // drops out of the tries and the refusal is counted there.
        const Exchange sent = created.status == 200 ? sendSlice(c.port, c.userToken, id, 0, kSlice, 60000) : created;
        slice.add(sent);
        // In the same way, a slice that failed counts as a failed completion without a request
        // being made.
        if (complete)
            completion.add(
                sent.status == 200
                    ? roundTrip(c.port,
                                requestText("POST", "/api/v1/wallet/uploads/" + std::string(id) + "/complete", "{}",
                                            c.userToken),
                                60000)
                    : sent);
        // The upload is freed again, as the app's is when its certification is deleted: the rounds
        // stay within the account's storage.
        roundTrip(c.port,
                  requestText("POST", "/api/v1/sync/push",
                              pushOf(Json::array({Json{{"operation_id", "free-" + std::to_string(round)},
                                                       {"entity_type", "certification"},
                                                       {"object_id", certification},
                                                       {"base_revision", 0},
                                                       {"deleted", true},
                                                       {"payload", Json::object()}}})),
                              c.userToken),
                  60000);
        pull.add(roundTrip(
            c.port, requestText("GET", "/api/v1/sync/pull?protocol_version=3&limit=100", {}, c.userToken), 60000));
        // The pause is part of a round, so the user is a steady visitor and not another load.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string text = "user:";
    for (const Kind* kind : {&small, &large, &slice, &completion, &pull}) {
        // Skipped when no completion was asked for, as "0 of 0 refused" would look like a result.
        if (kind == &completion && !complete) continue;
        char one[120];
        std::snprintf(one, sizeof one, " %s %d of %d refused, worst %.0f ms;", kind->name, kind->refused, kind->tries,
                      kind->worstMs);
        text += one;
    }
    // Takes off the semicolon after the last kind, as other text may follow.
    text.pop_back();
    return text;
}

// The rounds without completion, in the form that heldBodies() takes as the user's work.
std::string othersBodies(Context& c, const std::function<bool()>& going) { return othersRounds(c, going, false); }

// An account of its own for one more attacker; its access token.
std::string newAccount(Context& c, const std::string& email) {
    const Exchange made =
        roundTrip(c.port, requestText("POST", "/api/v1/auth/register", credentials(email, "attacker password 2")));
    // A registration is answered with 201, not 200. The token comes with that answer, so no
    // sign-in is needed.
    if (made.status != 201) throw std::runtime_error("registration failed: " + std::to_string(made.status));
    return thalassix::parseJson(made.body)["access_token"].get<std::string>();
}

// `count` more accounts of attackers, registered a few at a time; their access tokens.
std::vector<std::string> newAccounts(Context& c, int count) {
    // Has its full size from the start, so the threads write to different elements and need no
    // lock.
    std::vector<std::string> tokens(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> registering;
    for (int t = 0; t < 8; ++t)
        registering.emplace_back([&] {
            // Each next++ hands out an index once, so no account is registered twice. Every thread
            // stops at its first index beyond the end.
            for (int i = next++; i < count; i = next++)
                tokens[std::size_t(i)] = newAccount(c, "holder-" + std::to_string(i) + "@example.org");
        });
    for (std::thread& one : registering) one.join();
    return tokens;
}

// `loops` devices each pushing, over and over for `seconds`, a small push of the 49 stale
// deletions of their own records of 1.5 MB, while the user pushes and pulls.
Outcome staleLoops(Context& c, int loops, int seconds) {
    std::mutex mutex;
    Outcome out;
    const auto began = Clock::now();
    auto going = [&] { return msSince(began) < seconds * 1000.0; };
    std::atomic<long> pushes{0};
    std::size_t size = 0;
    std::vector<std::thread> attackers;
    for (int loop = 0; loop < loops; ++loop)
        attackers.emplace_back([&, loop] {
            for (long round = 0; going(); ++round) {
                // Round and loop are part of each operation id, so no push is a resend and the
                // service has to judge all 49 deletions anew. The records are those the setup
                // stored: 49 of 1.5 MB, 73.5 MB of stored versions behind each small push.
                Json operations = Json::array();
                for (int i = 0; i < 49; ++i)
                    operations.push_back(operationOf(
                        "stale-" + std::to_string(loop) + "-" + std::to_string(round) + "-" + std::to_string(i),
                        6200000 + i, Json::object(), 0, true));
                const std::string text = requestText("POST", "/api/v1/sync/push", pushOf(operations), c.token);
                const Exchange e = roundTrip(c.port, text, 120000);
                ++pushes;
                // Guards `size` and `out` together; both are read only after the threads have been
                // joined.
                std::lock_guard<std::mutex> lock(mutex);
                size = text.size();
                out.add(e, "stale push");
            }
        });
    UserSync user = userSyncs(c, going);
    for (std::thread& attacker : attackers) attacker.join();
    char note[160];
    std::snprintf(note, sizeof note, "%ld stale pushes of %.1f KB; ", pushes.load(), double(size) / 1000.0);
    out.note = note + user.text();
    return out;
}

// `loops` devices of the attacker each pushing, over and over for `seconds`, 50 records of 640 KB
// of empty objects each (a body of 32 MB; its own records, new the first time and then changed),
// while the user pushes one record and pulls a page of one record.
Outcome emptyObjectPushes(Context& c, int loops, int seconds) {
    std::mutex mutex;
    Outcome out;
    const auto began = Clock::now();
    auto going = [&] { return msSince(began) < seconds * 1000.0; };
    // Builds the text of an object holding a list of empty objects. It is made once and reused, as
    // a record's 640 KB are over 200,000 tiny values.
    std::string payload = R"({"empty":[)";
    while (payload.size() < 640 * 1000) payload += "{},";
    // Replaces the comma after the last object by the closing bracket, which keeps the text valid
    // JSON.
    payload.back() = ']';
    payload += '}';
    std::vector<std::thread> attackers;
    for (int loop = 0; loop < loops; ++loop)
        attackers.emplace_back([&, loop] {
            // What this loop believes to be the current revision of each of its 50 records: 0 at
            // first, then what the service answered. Without it, every push after the first would
            // be a conflict and not a change.
            std::vector<std::int64_t> revisions(50, 0);
            for (long round = 0; going(); ++round) {
                std::string body = R"({"protocol_version":3,"device_id":"attacker","operations":[)";
                for (int i = 0; i < 50; ++i) {
                    // Loops are 100 numbers apart and use 50 each, so two loops never touch the
                    // same record.
                    Json operation = operationOf(
                        "empty-" + std::to_string(loop) + "-" + std::to_string(round) + "-" + std::to_string(i),
                        6300000 + loop * 100 + i, Json::object(), revisions[std::size_t(i)]);
                    std::string text = thalassix::writeJson(operation);
                    // Cuts the empty payload and the closing brace of the operation, so the ready
                    // payload text can be put in their place. This works only while "payload" is
                    // the last member written and is empty here.
                    text.resize(text.size() - std::strlen("{}}"));
                    body += (i ? "," : "") + text + payload + "}";
                }
                body += "]}";
                const Exchange e = roundTrip(c.port, requestText("POST", "/api/v1/sync/push", body, c.token), 120000);
                if (e.status == 200) {
                    const Json results = thalassix::parseJson(e.body)["results"];
                    // Goes by position, the i-th result belonging to the i-th operation. A result
                    // without a revision leaves the old one in place, and a push that failed
                    // changes none.
                    for (std::size_t i = 0; i < results.size() && i < revisions.size(); ++i)
                        if (results[i].contains("revision")) revisions[i] = results[i]["revision"].get<std::int64_t>();
                }
                std::lock_guard<std::mutex> lock(mutex);
                out.add(e, "push of 32 MB");
            }
        });
    UserSync user;
    while (going()) {
        // userPush() raises user.pushes each time, so the count so far doubles as the number of
        // the next record and never repeats.
        userPush(c, user, long(user.pushes));
        std::string cursor;
        bool more = false;
        // A page of one record keeps the user's own share of the work small, so its time shows
        // mostly how long it had to wait.
        userPage(c, user, cursor, more, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& attacker : attackers) attacker.join();
    out.note = user.text();
    return out;
}

// A push of `records` records of `payload` each, as its text (the same operation ids every time:
// after the first, a resend, read as the first time).
std::string pushOfRecords(int records, const std::string& payload, long from) {
    std::string body = R"({"protocol_version":3,"device_id":"attacker","operations":[)";
    for (int i = 0; i < records; ++i) {
        std::string text =
            thalassix::writeJson(operationOf("loop-" + std::to_string(from + i), from + i, Json::object(), 0));
        // The same replacement as in emptyObjectPushes(): the last three characters are the empty
        // payload and the operation's closing brace.
        text.resize(text.size() - std::strlen("{}}"));
        body += (i ? "," : "") + text + payload + "}";
    }
    return body + "]}";
}

// A record's payload of `members` members, `{"k0000000":0,...}`.
std::string membersPayload(int members) {
    // The first member has 12 characters and the others 13 with their comma, so 56,000 members and
    // the braces make 728,001 bytes.
    std::string payload = "{";
    for (int i = 0; i < members; ++i) {
        char member[32];
        std::snprintf(member, sizeof member, "%s\"k%07d\":0", i ? "," : "", i);
        payload += member;
    }
    return payload + "}";
}

// A record's payload of `bytes` of text.
std::string notesPayload(std::size_t bytes) { return thalassix::writeJson(Json{{"notes", std::string(bytes, 'r')}}); }

// A record's payload of empty objects, `bytes` long.
std::string emptyObjectsPayload(std::size_t bytes) {
    // `bytes` must be more than the ten characters of the opening, or there is no last comma to
    // replace below. The result is one to three bytes longer than asked.
    std::string payload = R"({"empty":[)";
    while (payload.size() < bytes) payload += "{},";
    payload.back() = ']';
    return payload + '}';
}

// `accounts` accounts (the attacker's first) with `loops` loops each pushing `body` over and over,
// back to back, for `seconds`, while another user sends its usual bodies and completes uploads.
Outcome pushLoops(Context& c, int accounts, int loops, const std::string& body, int seconds) {
    std::vector<std::string> tokens{c.token};
    // The further accounts are registered before the clock starts, so this work takes nothing from
    // the measured seconds.
    for (int i = 1; i < accounts; ++i) tokens.push_back(newAccount(c, "loop-" + std::to_string(i) + "@example.org"));
    std::mutex mutex;
    Outcome out;
    const auto began = Clock::now();
    auto going = [&] { return msSince(began) < seconds * 1000.0; };
    // The whole-number division keeps tenths of a MB: 33,505,000 bytes give 335, then 33.5, and
    // the first four characters of "33.500000" are the label.
    const std::string step = "push of " + std::to_string(body.size() / 100000 / 10.0).substr(0, 4) + " MB";
    std::vector<std::thread> attackers;
    for (const std::string& token : tokens)
        for (int loop = 0; loop < loops; ++loop)
            attackers.emplace_back([&, token] {
                // Each thread has a request text of its own, since the token stands in its head.
                // The operation ids in `body` are the same for all loops.
                const std::string one = requestText("POST", "/api/v1/sync/push", body, token);
                while (going()) {
                    const Exchange e = roundTrip(c.port, one, 120000);
                    std::lock_guard<std::mutex> lock(mutex);
                    out.add(e, step);
                }
            });
    // Called as soon as the loops have been started and not when a body is through: they keep up
    // the load for the whole time, so there is no better moment to wait for.
    c.engaged();
    // Runs on the calling thread until the seconds are over, this time with the completion of each
    // upload.
    out.note = othersRounds(c, going, true);
    for (std::thread& attacker : attackers) attacker.join();
    return out;
}

const std::vector<Attack>& attacks() {
    // A static list, because main() registers functions that keep references to its entries until
    // the benchmarks have run. An entry is the name, the setup ({} for none), the load and, where
    // it is not 300 ms, the delay of the probe; the name also serves as the benchmark's name and
    // the table's heading.
    static const std::vector<Attack> all = {
        {"slow heads: 1000 connections, half a head each", {}, slowHeads, -1},
        {"slow bodies: 100 connections, body paused", {}, slowBodies, -1},
        {"bodies in flight: 12 x 31 MiB", {}, bodiesInFlight, -1},
        {"60 failed sign-ins at once", {}, [](Context& c) { return failedSignIns(c, 60); }, -1},
        {"200 failed sign-ins at once", {}, [](Context& c) { return failedSignIns(c, 200); }, -1},
        {"8 loops of POST /api/v1/nothing-here for 10 s", {}, nothingHere},
        {"sign-in body of 80,000 members (1 MiB), 10 times", {}, bigLoginBody},
        {"push body of 80,000 members (1 MiB), read whole, 10 times", {}, bigPushBody},
        {"push of 40,000 operations (2.3 MB), 10 times", {}, hugePush},
        {"100 records of 300 KB pushed, then pulled", {}, largeRecordsPulled},
        {"60 connections asking for a pull page of 100 x 300 KB, not reading it",
         [](Context& c) { pushLargeRecords(c); }, [](Context& c) { return unreadPulls(c, 60); }, -1},
        {"200 connections asking for a pull page of 100 x 300 KB, not reading it",
         [](Context& c) { pushLargeRecords(c); }, [](Context& c) { return unreadPulls(c, 200); }, -1},
        {"eight wallet uploads of 20 MiB", {}, [](Context& c) { return uploads(c, 8, 20u << 20); }},
        {"eleven wallet uploads of 10 MiB in 1 MiB slices", {}, [](Context& c) { return uploads(c, 11, 10u << 20); }},
        {"a body of 33 MiB", {}, tooLargeBody},
        {"Content-Length -1, 99999999999, \"5, 5\"", {}, badLengths},
        {"garbage line, double space, head over 64 KiB, two Content-Length, CL+TE, TE chunked, two Authorization, "
         "bare LF",
         {},
         malformedHeads},
        {"upload ids \"\" and \"a/b\"", {}, badUploadIds},
        {"4 rounds of 9 wrong passwords and the right one", {}, guessRounds},
        {"a stale push deleting 50 records of 400 KB, sent 3 times",
         [](Context& c) { attackerRecords(c, 6000000, 50, 400 * 1000); },
         [](Context& c) { return stalePush(c, 6000000, 50); }},
        {"a stale push of 20 deletions whose records hold 3.6 MiB each, and one new record, sent 3 times",
         [](Context& c) { attackerRecords(c, 6100000, 20, std::size_t(3.6 * 1048576)); },
         [](Context& c) { return stalePush(c, 6100000, 20); }},
        {"20 stale pushes of 49 changes to records of 300 KB, each push with operation ids of its own",
         [](Context& c) { attackerRecords(c, 6200000, 49, 300 * 1000); },
         [](Context& c) { return stalePushesKept(c, 6200000, 49, 20); }},
        {"8 loops of GET /sync/pull limit=1 of an empty logbook; the user pulls its 10,000 records 10 times",
         {},
         [](Context& c) { return pullLoops(c, 8, 10); }},
        {"3 loops of 30.5 MiB bodies to PUT /social/profile and POST /wallet/uploads for 20 s; the user syncs",
         {},
         [](Context& c) { return largeSmallBodies(c, 20); }},
        {"200 clients each pushing one record, round after round for 15 s; the user pushes",
         {},
         [](Context& c) { return manyPushers(c, 200, 15); }},
        {"2 connections without a token holding 32 MiB pushes but 25 bytes, a byte every 15 s, refilled, for 40 s; "
         "the user signs in and syncs",
         {},
         [](Context& c) {
             // Two such bodies, each 25 bytes short, come to 64 MiB less 50 bytes, held by
             // connections that never showed a token.
             constexpr std::size_t kBody = std::size_t(32) << 20;
             return heldBodies(c,
                               holders(std::vector<std::string>(
                                           2, "POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                  std::to_string(kBody) + "\r\n\r\n"),
                                       kBody, 25),
                               40);
         },
         -1},
        // 1,025 such bodies of the sign-in's 64 KiB take all but 64 bytes of the 64 MiB of unfinished bodies.
        {"1,025 connections without a token holding 64 KiB sign-in bodies but 64 bytes, refilled, for 40 s; the user "
         "signs in and syncs",
         {},
         [](Context& c) {
             // The count in numbers: 1,025 x (65,536 - 64) = 67,108,800 bytes, and 64 MiB are
             // 67,108,864.
             constexpr std::size_t kBody = 64 * 1024;
             return heldBodies(
                 c,
                 holders(std::vector<std::string>(
                             1025, "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                       std::to_string(kBody) + "\r\n\r\n"),
                         kBody, 64),
                 40);
         },
         -1},
        {"2 accounts each holding a 32 MiB push but 100 bytes, a byte every 5 s, refilled, for 40 s; another user "
         "pushes 300 KB and 2 MiB, sends a 1 MiB slice and pulls",
         {},
         [](Context& c) {
             constexpr std::size_t kBody = std::size_t(32) << 20;
             std::vector<std::string> heads;
             // The second account is registered here, before any connection is held, as a
             // registration beside the load might be refused.
             for (const std::string& token : {c.token, newAccount(c, "second-attacker@example.org")})
                 heads.push_back("POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                 token + "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
             return heldBodies(c, holders(heads, kBody, 100, 5000), 40, othersBodies);
         },
         -1},
        {"200 accounts each holding a 1 MiB slice body, 401 KB sent then a byte every 5 s, and 70 connections "
         "without a token holding 64 KiB sign-in bodies but 64 bytes, a byte every 20 ms, refilled, for 40 s; another "
         "user pushes 300 KB and 2 MiB, sends a 1 MiB slice and pulls",
         [](Context& c) { c.tokens = newAccounts(c, 200); },
         [](Context& c) {
             constexpr std::size_t kSlice = 1 << 20;
             constexpr std::size_t kSignIn = 64 * 1024;
             std::vector<Holder> holding;
             // First the slices, one per account: 1,048,576 - 401,000 = 647,576 bytes are kept
             // back, so 401,000 go out at once and 200 of them hold 80.2 MB. The accounts come
             // from the setup, whose registrations are not timed.
             for (std::size_t i = 0; i < c.tokens.size(); ++i) {
                 char id[40];
                 std::snprintf(id, sizeof id, "4b1e7d25-6a3c-4f8e-9d2b-%012zu", i);
                 holding.push_back(Holder{"PUT /api/v1/wallet/uploads/" + std::string(id) +
                                              "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                              c.tokens[i] + "\r\nContent-Length: " + std::to_string(kSlice) +
                                              "\r\n\r\n",
                                          kSlice, kSlice - 401 * 1000, 5000});
             }
             // 63 single bytes, 20 ms apart, take these connections to one byte short of the end
             // in little more than a second; from then on they stay silent.
             for (int i = 0; i < 70; ++i)
                 holding.push_back(Holder{"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                              std::to_string(kSignIn) + "\r\n\r\n",
                                          kSignIn, 64, 20});
             return heldBodies(c, holding, 40, othersBodies);
         },
         -1},
        {"4 loops of a push of 49 stale deletions of the pusher's records of 1.5 MB, for 30 s; the user signs in and "
         "syncs",
         [](Context& c) { attackerRecords(c, 6200000, 49, 1500 * 1000); },
         [](Context& c) { return staleLoops(c, 4, 30); }},
        {"1 loop of a push of 50 records of 640 KB of {} (32 MB), for 30 s; the user pushes and pulls one record",
         {},
         [](Context& c) { return emptyObjectPushes(c, 1, 30); }},
        {"3 loops of a push of 50 records of 640 KB of {} (32 MB), for 30 s; the user pushes and pulls one record",
         {},
         [](Context& c) { return emptyObjectPushes(c, 3, 30); }},
        {"2 accounts with 2 loops each of pushes of 50 records of 670 KB (33.5 MB), for 30 s; another user pushes "
         "300 KB and 2 MiB and completes a 1 MiB upload",
         {},
         [](Context& c) { return pushLoops(c, 2, 2, pushOfRecords(50, notesPayload(670 * 1000), 9100000), 30); },
         -1},
        {"4 accounts with a loop each of pushes of 25 records of 670 KB (16.8 MB), for 30 s; another user pushes "
         "300 KB and 2 MiB and completes a 1 MiB upload",
         {},
         [](Context& c) { return pushLoops(c, 4, 1, pushOfRecords(25, notesPayload(670 * 1000), 9200000), 30); },
         -1},
        {"3 accounts with a loop each of pushes of 45 records of 56,000 members (30 MB), for 30 s; another user "
         "pushes 300 KB and 2 MiB and completes a 1 MiB upload",
         {},
         [](Context& c) { return pushLoops(c, 3, 1, pushOfRecords(45, membersPayload(56000), 9300000), 30); },
         -1},
        {"3 accounts with a loop each of pushes of 50 records of 640 KB of {} (32 MB), for 30 s; another user "
         "pushes 300 KB and 2 MiB and completes a 1 MiB upload",
         {},
         [](Context& c) { return pushLoops(c, 3, 1, pushOfRecords(50, emptyObjectsPayload(640 * 1000), 9400000), 30); },
         -1},
        {"3 accounts with a loop each of pushes of one record of 31.9 MB, for 30 s; another user pushes 300 KB and "
         "2 MiB and completes a 1 MiB upload",
         {},
         [](Context& c) {
             // 31,900,000 characters in a single record, still below 32 MiB (33,554,432 bytes)
             // with the text around them.
             return pushLoops(c, 3, 1, pushOfRecords(1, notesPayload(std::size_t(31.9 * 1000 * 1000)), 9500000), 30);
         },
         -1},
    };
    return all;
}

void printTable() {
    // The widths match those of the row format below; a column changed in one place has to be
    // changed in the other.
    std::printf("\n%-4s %-7s %9s %11s %9s %9s %10s %-24s %8s %8s %8s  %s\n", "#", "program", "attack_s", "slowest_ms",
                "me_median", "me_worst", "sign_in", "sign-in first answer", "rss_MiB", "peak_MiB", "after",
                "answered with");
    int n = 0;
    for (const auto& [name, rows] : table()) {
        // The numbers follow the order of the runs, so with a benchmark filter they count only the
        // loads that ran.
        std::printf("%-4d %s\n", ++n, name.c_str());
        for (const Row& r : rows) {
            char signIn[32];
            // A negative time is the mark for a sign-in that never succeeded and must not be
            // printed as a number.
            if (r.signInMs >= 0)
                std::snprintf(signIn, sizeof signIn, "%.0f ms", r.signInMs);
            else
                std::snprintf(signIn, sizeof signIn, "failed");
            std::printf("     %-7s %9.1f %11.1f %7.1fms %7.1fms %10s %-24s %8.1f %8.1f %8.1f  %s%s%s%s\n",
                        r.program.c_str(), r.attackMs / 1000.0, r.outcome.worstMs, r.meMedianMs, r.meWorstMs, signIn,
                        r.signInFirst.c_str(), r.startMiB, r.peakMiB, r.afterMiB, r.died ? "[the program died] " : "",
                        r.outcome.text().c_str(), r.outcome.note.empty() ? "" : "; ", r.outcome.note.c_str());
            if (r.meFailed > 0) std::printf("             (%d of %d GET /me failed)\n", r.meFailed, r.meAsked);
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        // The lengths are those of the flags with their equals sign, 10 and 9 characters; what
        // follows is the path. All else goes to the benchmark library.
        if (std::strncmp(argv[i], "--service=", 10) == 0)
            servicePath = argv[i] + 10;
        else if (std::strncmp(argv[i], "--before=", 9) == 0)
            beforePath = argv[i] + 9;
        else
            rest.push_back(argv[i]);
    }
    // Has to come before the first load: the largest one opens 1,025 connections at once, more
    // than the 1,024 open files that are a common limit for a process.
    raiseOpenFiles();
    ::signal(SIGPIPE, SIG_IGN);
    // Takes each entry by reference, which holds because attacks() returns a static list. One
    // iteration each, as every run starts the program afresh and adds its rows to the table.
    for (const Attack& attack : attacks())
        benchmark::RegisterBenchmark(attack.name.c_str(),
                                     [&attack](benchmark::State& state) { runAttack(state, attack); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    int count = int(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes after all benchmarks, so the table stands in one piece below the library's own output.
    printTable();
    return 0;
}
