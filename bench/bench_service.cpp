// The program thalassix-service with 10,000 and 100,000 stored records of one account: an
// unauthenticated POST, a push of 100 operations (two batches of 50), a pull page of 100, a
// sign-in, a restart (from the start of the process to its "listening" line), and the POST and
// push again after 40,000 rejected operations. The records are handed to the program as a
// state file of the older JSON form, which every version of it reads; the first start takes
// it over and is not measured.
//
//   bench_service [--service=<path of thalassix-service>] [benchmark flags]

#include "service_program.h"

#include "core/json.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPasswordDigestor>
#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using thalassix::Json;

namespace {

// Measures the answer times of one thalassix-service program per record count. service() writes a
// state file, starts the program on it and signs in when a size is first asked for; later
// benchmarks of that size share the same process, data folder and token. They therefore build on
// each other in the order they are registered: pushes add objects, and the AfterRejections pair
// differs from its plain counterparts only by what the Reject benchmarks did to the process
// before. Each request() opens a connection of its own, so connecting and waiting for the close
// are part of a figure. timed() hands the measured time to the benchmark library itself.
std::string servicePath = THX_SERVICE_PROGRAM;
constexpr const char* kUser = "2d7e4b1c-5a3f-4e8d-9c6b-1f2e3d4c5b6a";
constexpr const char* kEmail = "diver@example.org";
constexpr const char* kPassword = "correct horse battery";
constexpr int kIterations = 120000;  // the program's own count for new passwords

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot bend a figure. The
// result keeps fractions of a millisecond.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pads n to twelve digits, which gives the shape of a UUID: 7 becomes
// 6f1c2a34-8b7d-4e21-9a0f-000000000007. The same n names the same object everywhere here, so
// callers that want new objects must use a number range of their own.
std::string objectId(long n) {
    char text[64];
    std::snprintf(text, sizeof text, "6f1c2a34-8b7d-4e21-9a0f-%012ld", n);
    return text;
}

// A small dive's payload (about 400 bytes as text).
Json payload(long n) {
    // The row's id and the object_id that callers put around this payload both come from
    // objectId(n), so they agree as long as both get the same n.
    return Json{{"row", Json{{"id", objectId(n)},
                             {"title", "Dive " + std::to_string(n)},
                             {"notes", std::string(200, 'n')},
                             {"max_depth_m", 18.5},
                             {"duration_s", 2900}}},
                {"cylinders", Json::array()},
                {"dive_equipment", Json::array()},
                {"field_values", Json::array()},
                {"context", nullptr}};
}

// The status stays 0 when no HTTP/1.1 head was received, so a caller that compares with 200 counts
// a cut connection or a time-out as a failure too.
struct Answer {
    int status = 0;
    std::string body;
};

// One request on its own connection to 127.0.0.1, read until the service closes it.
Answer request(int port, const std::string& method, const std::string& path, const std::string& body = {},
               const std::string& token = {}) {
    // A fresh socket for each request; the reading loop below relies on the service closing it
    // after the answer. With a connection left open, the call would last until 120 s pass without
    // data.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    // send() may take only a part of a large body, so the loop goes on from the offset reached. A
    // failed send only ends the sending: the service may have answered from the head and closed,
    // and that answer is still read below. MSG_NOSIGNAL turns a closed connection into an error
    // instead of a SIGPIPE that would end the benchmark.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    std::string received;
    char buffer[65536];
    for (;;) {
        // The 120 s apply to each wait for data, not to the whole answer.
        pollfd one{fd, POLLIN, 0};
        if (::poll(&one, 1, 120000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, std::size_t(n));
    }
    ::close(fd);
    Answer answer;
    const std::size_t end = received.find("\r\n\r\n");
    // "HTTP/1.1 " has nine characters, so in "HTTP/1.1 200 OK" the three digits begin at index 9.
    // Without the empty line that ends the head, status and body keep their defaults.
    if (received.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
        answer.status = std::stoi(received.substr(9, 3));
        answer.body = received.substr(end + 4);
    }
    return answer;
}

// The program on a data folder; started and killed as the benchmarks ask.
class Service {
public:
    // The order is fixed: the state file has to exist before the program starts on the folder, and
    // the sign-in needs the port that start() stores.
    explicit Service(long records) {
        data_ = QDir(folder_.path()).filePath(QStringLiteral("service"));
        QDir().mkpath(data_);
        writeState(records);
        start();  // takes the state over (not measured)
        signIn();
    }
    ~Service() { stop(); }

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    long records() const { return records_; }

    // Kills the program and starts it again: the time until it answers, in ms.
    double restart() {
        // Stopping comes before the clock starts, so only the new start is timed. The port is read
        // anew in start(), because the new process may listen on another one.
        stop();
        const auto began = Clock::now();
        start();
        return msSince(began);
    }

    // Replaces the stored token, so every later token() gives the newest one. Anything but a 200
    // throws, since the authenticated benchmarks cannot work without a token.
    std::string signIn() {
        const Answer answer = request(port_, "POST", "/api/v1/auth/login",
                                      thalassix::writeJson(Json{{"email", kEmail}, {"password", kPassword}}));
        if (answer.status != 200) throw std::runtime_error("sign-in failed: " + std::to_string(answer.status));
        token_ = thalassix::parseJson(answer.body)["access_token"].get<std::string>();
        return token_;
    }

private:
    void writeState(long records) {
        records_ = records;
        // The salt is fixed and the hash is derived from kPassword with the same iteration count
        // that is written beside it, so the service can check signIn()'s password against this
        // entry.
        const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        const QByteArray hash =
            QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, kPassword, salt, kIterations, 32);
        Json objects = Json::array();
        // Records are numbered from 1 and each takes its number as its sequence, so the last
        // sequence equals `records`. The account's own "sequence" and "writes" below carry that
        // same number and must stay in step with this loop.
        for (long n = 1; n <= records; ++n)
            objects.push_back(Json{{"entity_type", "dive"},
                                   {"object_id", objectId(n)},
                                   {"revision", 1},
                                   {"sequence", n},
                                   {"deleted", false},
                                   {"payload", payload(n)}});
        const Json state{
            {"version", 1},
            {"accounts", Json{{"accounts", Json::array({Json{{"id", kUser},
                                                             {"email", kEmail},
                                                             {"salt", salt.toBase64().toStdString()},
                                                             {"iterations", kIterations},
                                                             {"password_hash", hash.toBase64().toStdString()},
                                                             {"must_change_password", false}}})},
                              {"access_tokens", Json::object()},
                              {"refresh_tokens", Json::object()},
                              {"access_of_refresh", Json::object()}}},
            {"sync", Json{{kUser, Json{{"sequence", records},
                                       {"writes", records},
                                       {"objects", objects},
                                       {"results", Json::object()}}}}},
            {"wallet_files", Json::object()},
            {"social", Json{{"version", 1},
                            {"sequence", 0},
                            {"changes", 0},
                            {"profiles", Json::object()},
                            {"relationships", Json::array()},
                            {"shares", Json::object()},
                            {"operations", Json::object()}}}};
        QFile file(QDir(data_).filePath(QStringLiteral("service-state.json")));
        file.open(QIODevice::WriteOnly);
        const std::string text = thalassix::writeJson(state);
        file.write(text.data(), qint64(text.size()));
    }

    void start() {
        program_.start(servicePath, data_);
        port_ = program_.port();
    }

    void stop() { program_.stop(); }

    // Members are destroyed in reverse order, so the program is gone before folder_ removes the
    // data it worked on.
    QTemporaryDir folder_;
    QString data_;
    thxbench::Program program_;
    int port_ = 0;
    long records_ = 0;
    std::string token_;
};

// Creates the service of a size on first use and keeps it until this process exits, so returned
// references stay valid. Both sizes then run side by side. The benchmarks call this before their
// timed part, which keeps the filling and the first start out of the figures.
Service& service(long records) {
    static std::map<long, std::unique_ptr<Service>> running;
    auto& slot = running[records];
    if (!slot) slot = std::make_unique<Service>(records);
    return *slot;
}

// Starts above the 100,000 stored records and the rejected ids up to 139,999, and only ever rises,
// for both sizes together. So each pushed object and operation id is new, as base_revision 0
// claims.
long nextObject = 10000000;

// Two batches of 50 new objects, accepted.
void push100(Service& s) {
    // Building the 100 payloads happens inside the timed work, so the push figure holds this
    // program's JSON writing as well as the service's answer.
    for (int batch = 0; batch < 2; ++batch) {
        Json operations = Json::array();
        for (int i = 0; i < 50; ++i) {
            const long n = nextObject++;
            operations.push_back(Json{{"operation_id", "op-" + std::to_string(n)},
                                      {"entity_type", "dive"},
                                      {"object_id", objectId(n)},
                                      {"base_revision", 0},
                                      {"deleted", false},
                                      {"payload", payload(n)}});
        }
        const Answer answer = request(
            s.port(), "POST", "/api/v1/sync/push",
            thalassix::writeJson(Json{{"protocol_version", 3}, {"device_id", "bench"}, {"operations", operations}}),
            s.token());
        if (answer.status != 200) throw std::runtime_error("push failed: " + std::to_string(answer.status));
    }
}

template <typename Work>
void timed(benchmark::State& state, Work work) {
    // SetIterationTime takes seconds, hence the division by 1000. It counts only for benchmarks
    // registered with UseManualTime, which sizes() adds.
    for (auto _ : state) {
        const auto began = Clock::now();
        work();
        state.SetIterationTime(msSince(began) / 1000.0);
    }
}

void BM_UnauthenticatedPost(benchmark::State& state) {
    Service& s = service(state.range(0));
    timed(state, [&] { request(s.port(), "POST", "/api/v1/sync/push", R"({"protocol_version":3,"operations":[]})"); });
}

void BM_Push100(benchmark::State& state) {
    Service& s = service(state.range(0));
    timed(state, [&] { push100(s); });
}

void BM_PullPage(benchmark::State& state) {
    Service& s = service(state.range(0));
    // A page from the middle of the records.
    const std::string path =
        "/api/v1/sync/pull?protocol_version=3&limit=100&cursor=v1%3A" + std::to_string(s.records() / 2);
    // records() is the count written at the start and does not grow with the pushes, so the cursor
    // is fixed: for 10,000 records it is v1:5000, with the colon sent as %3A.
    timed(state, [&] {
        const Answer answer = request(s.port(), "GET", path, {}, s.token());
        if (answer.status != 200) throw std::runtime_error("pull failed");
    });
}

void BM_SignIn(benchmark::State& state) {
    Service& s = service(state.range(0));
    timed(state, [&] { s.signIn(); });
}

void BM_Restart(benchmark::State& state) {
    Service& s = service(state.range(0));
    for (auto _ : state) state.SetIterationTime(s.restart() / 1000.0);
    // Signs in outside the timing, so that the benchmarks after this one use a token given out by
    // the process that now runs.
    s.signIn();
}

// 40,000 operations of an unknown entity type, to be pushed at once or in batches of 50.
std::string rejected(long from, long count) {
    Json operations = Json::array();
    for (long n = from; n < from + count; ++n)
        operations.push_back(Json{{"operation_id", "bad-" + std::to_string(n)},
                                  {"entity_type", "nothing"},
                                  {"object_id", objectId(n)},
                                  {"base_revision", 0},
                                  {"deleted", false},
                                  {"payload", Json::object()}});
    return thalassix::writeJson(Json{{"protocol_version", 3}, {"device_id", "attacker"}, {"operations", operations}});
}

// The attack: one push of all 40,000.
void BM_Reject40000(benchmark::State& state) {
    Service& s = service(state.range(0));
    // The body is built before the timing and the answer is not looked at: only how long the
    // service takes matters here.
    const std::string all = rejected(0, 40000);
    timed(state, [&] { request(s.port(), "POST", "/api/v1/sync/push", all, s.token()); });
}

// The same number in pushes that a batch holds, each answered with its rejections.
void BM_Reject40000InBatches(benchmark::State& state) {
    Service& s = service(state.range(0));
    std::vector<std::string> batches;
    // Gives 800 bodies with the numbers 100000 to 139999. They stay apart from the 0 to 39999 of
    // the single push, so no operation id is sent twice and none can be answered as a resend.
    for (long from = 0; from < 40000; from += 50) batches.push_back(rejected(100000 + from, 50));
    timed(state, [&] {
        for (const std::string& batch : batches) request(s.port(), "POST", "/api/v1/sync/push", batch, s.token());
    });
}

// Runs the same work under a second name; only its place after the Reject benchmarks makes the
// result a different one.
void BM_UnauthenticatedPostAfterRejections(benchmark::State& state) { BM_UnauthenticatedPost(state); }
void BM_Push100AfterRejections(benchmark::State& state) { BM_Push100(state); }

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// The order of these lines is part of the measurement, since all benchmarks of a size share one
// service. The Reject ones stay at one iteration, because a second would send the same operation
// ids again.
BENCHMARK(BM_UnauthenticatedPost)->Apply(sizes)->Iterations(5);
BENCHMARK(BM_Push100)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_PullPage)->Apply(sizes)->Iterations(5);
BENCHMARK(BM_SignIn)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_Restart)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_Reject40000)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_Reject40000InBatches)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_UnauthenticatedPostAfterRejections)->Apply(sizes)->Iterations(5);
BENCHMARK(BM_Push100AfterRejections)->Apply(sizes)->Iterations(3);

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--service=", 10) == 0)
            servicePath = argv[i] + 10;
        else
            rest.push_back(argv[i]);
    }
    // Initialize takes the flags it knows out of the list and lowers count, so it gets a copy of
    // the arguments without --service=.
    int count = int(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
